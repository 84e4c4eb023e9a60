"""The terminal on Linux and other POSIX systems, as its users expect it: the
key that ends the live display does not reach the shell, and clearing the
screen leaves the terminal's scrollback alone.

Runs the native gputrace on a pseudo-terminal against the simulated display
library, with the settings of e2e_test.py (GPUTRACE_E2E_EXE,
GPUTRACE_E2E_LIBRARIES).
"""

import unittest

from e2e_test import MOVING, Setup, run_on_terminal, typing, watch

CLEAR_SCREEN = b"\x1b[H\x1b[2J"
CLEAR_SCROLLBACK = b"\x1b[3J"


class KeyThatEndsTheDisplay(unittest.TestCase):
    def test_is_taken_whole_and_keys_typed_after_it_stay_for_the_shell(self):
        cases = (
            (b"q", b""),
            (b"\r", b""),
            (b"\x1b[A", b""),  # Up: at a shell prompt it would recall the last command
            (b"\x1bOP", b""),  # F1
            (b"\x1b[15~", b""),  # F5
            ("\u00e9".encode(), b""),
            (b"q\x1b[A", b"\x1b[A"),
            (b"\x1b[Aq", b"q"),
            (b"xyz", b"yz"),
        )
        for keys, left in cases:
            with self.subTest(keys=keys):
                result = run_on_terminal(Setup(scenario=MOVING), watch(1, typing(keys)))
                self.assertEqual(result.run.status, 0)
                self.assertEqual(result.left_unread, left)
                self.assertTrue(result.settings_kept)

    def test_keys_typed_at_pause_are_not_taken_twice(self):
        # "pause" takes the first key, the live display ends on the second;
        # the third stays for the shell.
        def drive(session):
            session.wait_for("Press any key to continue")
            typing(b"xyz")(session)

        result = run_on_terminal(Setup(scenario=MOVING), drive)
        self.assertEqual(result.run.status, 0)
        self.assertEqual(result.left_unread, b"z")


class ClearingTheScreen(unittest.TestCase):
    def test_clears_the_screen_but_keeps_the_scrollback(self):
        result = run_on_terminal(Setup(scenario=MOVING), watch(2, typing(b"q")))
        self.assertEqual(result.run.status, 0)
        self.assertNotIn(CLEAR_SCROLLBACK, result.output)
        # Before every pass and once at the end, so the console ends empty.
        passes = result.output.count(b"(?) Press any key to break")
        self.assertGreaterEqual(passes, 2)
        self.assertGreaterEqual(result.output.count(CLEAR_SCREEN), passes + 1)
        self.assertTrue(result.output.endswith(CLEAR_SCREEN), result.output[-200:])


if __name__ == "__main__":
    unittest.main()
