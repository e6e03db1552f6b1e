"""The reason for a refused port: after the open error (kept as it is) one line
with the system's reason and what to do, then the exit frame as before."""

import grp
import os
import subprocess
import unittest

from kit_e2e import (ESC, GENERATOR, HELP_END, PLAIN_LOGGER, RELAY, KitCase, lock_file,
                     logger_ini)


class Refusal(KitCase):

    def refused(self, st, error, timeout=10.0, **kw):
        """Runs the station's program to its exit frame; returns the line that
        follows the open error."""
        p = self.start(st, **kw)
        p.wait_for(b"Press any key for Exit", timeout)
        lines = p.text_lines()
        self.assertIn(error, lines)
        i = lines.index(error)
        self.assertEqual(lines[i + 2], "Press any key for Exit", lines)
        p.keys(b" ")
        self.assertEqual(p.wait_exit(10), 0)
        return lines[i + 1]

    def test_missing_device_names_the_ports_there_are(self):
        st = self.station(PLAIN_LOGGER)
        missing = "/dev/kit_missing_%d" % os.getpid()
        st.write_ini(logger_ini(PLAIN_LOGGER, missing))
        reason = self.refused(st, "Error: can not open Com")
        self.assertTrue(reason.startswith("Reason: no device %s (" % missing), reason)
        self.assertIn("ini file's port name", reason)
        if not any(os.path.exists(d) for d in ("/dev/serial/by-id", "/dev/ttyUSB0", "/dev/ttyACM0")):
            self.assertIn("(no USB serial ports here)", reason)

    def test_the_relay_tells_the_reason_for_each_of_its_ports(self):
        st = self.station(RELAY)
        cc = self.line()
        missing = "/dev/kit_missing_relay_%d" % os.getpid()
        st.write_ini([missing, "S", "0000", cc.name, "9600 8 0 0", "11"])
        reason = self.refused(st, "Error: can not open CC Com")
        self.assertTrue(reason.startswith("Reason: no device " + missing), reason)

        st2 = self.station(RELAY)
        st2.write_ini([cc.name, "S", "0000", missing, "9600 8 0 0", "11"])
        reason = self.refused(st2, "Error: can not open Com")
        self.assertTrue(reason.startswith("Reason: no device " + missing), reason)

    def test_port_held_by_another_instance_names_it(self):
        line = self.line()
        first = self.station(PLAIN_LOGGER)
        first.write_ini(logger_ini(PLAIN_LOGGER, line.name))
        holder = self.start(first)
        holder.wait_for(HELP_END)

        second = self.station(GENERATOR)
        second.write_ini([line.name, "9600 8 0 0", ".txt", "N", "[]"])
        reason = self.refused(second, "Error: can not open Com")
        self.assertEqual(reason, "Reason: %s is held by another program: process %d "
                         "(%s), by its lock file %s; end that program first"
                         % (line.name, holder.pid, PLAIN_LOGGER, lock_file(line.name)))
        holder.keys(ESC)
        self.assertEqual(holder.wait_exit(10), 0)

    def test_lock_file_of_a_program_that_does_not_lock_the_device(self):
        line = self.line()
        other = self.spawn(["sleep", "60"])
        path = lock_file(line.name)
        with open(path, "w") as f:
            f.write("%10d\n" % other.pid)
        self.addCleanup(os.unlink, path)
        st = self.station(PLAIN_LOGGER)
        st.write_ini(logger_ini(PLAIN_LOGGER, line.name))
        reason = self.refused(st, "Error: can not open Com")
        self.assertEqual(reason, "Reason: %s is held by another program: process %d (sleep), "
                         "by its lock file %s; end that program first"
                         % (line.name, other.pid, path))

    def test_device_the_user_may_not_open_names_its_group(self):
        if os.geteuid() != 0:
            self.fail("the permission case makes a throwaway user: run as root")
        user = "kitrefusal%d" % os.getpid()
        subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", user],
                       check=True)
        self.addCleanup(subprocess.run, ["userdel", user], stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
        uid = int(subprocess.run(["id", "-u", user], check=True, capture_output=True).stdout)
        gid = int(subprocess.run(["id", "-g", user], check=True, capture_output=True).stdout)

        line = self.line()
        # The device as a serial port is kept: a group of its own, no access
        # for others (a pty slave is root:tty 0620).
        os.chown(line.name, 0, grp.getgrnam("tty").gr_gid)
        os.chmod(line.name, 0o660)
        st = self.station(PLAIN_LOGGER)
        os.chmod(st.dir, 0o755)
        st.write_ini(logger_ini(PLAIN_LOGGER, line.name))
        os.chmod(st.ini, 0o644)

        def as_user():
            os.setgroups([])
            os.setgid(gid)
            os.setuid(uid)

        reason = self.refused(st, "Error: can not open Com", preexec=as_user)
        self.assertEqual(reason, "Reason: permission denied on %s, which belongs to the group "
                         "tty; add yourself to it: sudo usermod -aG tty %s, then log in again"
                         % (line.name, user))
        self.assertFalse(os.path.exists(lock_file(line.name)))


if __name__ == "__main__":
    unittest.main()
