#!/usr/bin/python3
"""Runs a command on a pseudo-terminal and types PASSWORD at every password
prompt, once the program has turned echo off; any other question is left
unanswered, so a command that asks one fails by its time-out.

  type_passwords.py PASSWORD COMMAND [ARGS...]

The transcript goes to standard output; the exit status is the command's.
"""
import sys

import pexpect


def main():
    password = sys.argv[1]
    child = pexpect.spawn(sys.argv[2], sys.argv[3:], encoding="utf-8", timeout=120)
    child.logfile_read = sys.stdout
    while True:
        index = child.expect([r"(?i)password[^\n]*:", pexpect.EOF])
        if index == 1:
            break
        child.waitnoecho()
        child.sendline(password)
    child.close()
    sys.exit(child.exitstatus if child.exitstatus is not None else 128 + (child.signalstatus or 0))


if __name__ == "__main__":
    main()
