#!/usr/bin/python3
"""Drives `vyrcmd cm` through its dialogue on a pseudo-terminal, as a user
would type it: a password access that becomes the administrator access (after
a weak password and a mistyped confirmation), then a certificate access with
the recovery role.

  cm_dialogue.py VYRCMD OUT.yaf LABEL PASSWORD CERTFILE

Secrets are typed only once the program has turned echo off. Exits 0 when
the program ended with status 0; the transcript goes to standard output.
"""
import sys

import pexpect


def main():
    vyrcmd, out, label, password, cert = sys.argv[1:6]
    child = pexpect.spawn(vyrcmd, ["cm", "-f", out], encoding="utf-8", timeout=120)
    child.logfile_read = sys.stdout

    def secret(prompt, text):
        child.expect_exact(prompt)
        child.waitnoecho()
        child.sendline(text)

    child.expect_exact("Label of the access file (may be empty):")
    child.sendline(label)
    child.expect_exact("which becomes the administrator access")
    child.expect_exact(") Your choice:")
    child.sendline("p")
    child.expect_exact("Label of the access:")
    child.sendline("Admin")
    # A weak password and a mistyped confirmation are refused and asked again.
    secret("New password of the access Admin:", "abc")
    child.expect_exact("The password is too weak")
    secret("New password of the access Admin:", password)
    secret("The same password again:", password + "x")
    child.expect_exact("The two passwords typed do not match.")
    secret("New password of the access Admin:", password)
    secret("The same password again:", password)
    child.expect_exact("This access becomes the administrator access.")
    child.expect_exact("Add another access (y/n)?")
    child.sendline("y")
    child.expect_exact("Kind of the next access")
    child.expect_exact(") Your choice:")
    child.sendline("c")
    child.expect_exact("Name of the certificate file:")
    child.sendline(cert)
    child.expect_exact("Role of this access")
    child.expect_exact(") Your choice:")
    child.sendline("r")
    child.expect_exact("Add another access (y/n)?")
    child.sendline("n")
    child.expect_exact("was created.")
    child.expect(pexpect.EOF)
    child.close()
    return 0 if child.exitstatus == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
