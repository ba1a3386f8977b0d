#!/usr/bin/python3
"""Drives `vyrcmd cm` through its dialogue on a pseudo-terminal to add a
token access: the token is chosen from the list, a wrong PIN is refused and
the right one typed, and one certificate of several is chosen.

  cm_token_dialogue.py VYRCMD OUT.yaf TOKEN PIN CERTIFICATE
  cm_token_dialogue.py --wrong-pins N VYRCMD OUT.yaf TOKEN PIN
  cm_token_dialogue.py --failing VYRCMD OUT.yaf TOKEN PIN

TOKEN and CERTIFICATE are the texts of the list entries to pick. With
--wrong-pins, TOKEN is chosen and a wrong PIN typed at each PIN prompt; the
count of prompts must be N. With --failing, the token choice must fail
(TOKEN "-": before any token list; else after TOKEN is picked and PIN typed).
After a failure no other access is added.

Secrets are typed only once the program has turned echo off. Exits 0 when
the program ended as expected (status 0, or a failure status after the
failure path); the transcript goes to standard output.
"""
import re
import sys

import pexpect


def pick(child, title, prompt, wanted):
    """Answers a numbered list with the number of the entry `wanted`."""
    child.expect_exact(title)
    child.expect_exact(prompt)
    entries = re.findall(r"(\d+) - ([^\r\n]*)", child.before)
    number = next(n for n, text in entries if text.strip() == wanted)
    child.sendline(number)


def start(vyrcmd, out, label):
    child = pexpect.spawn(vyrcmd, ["cm", "-f", out, "-l", label], encoding="utf-8", timeout=120)
    child.logfile_read = sys.stdout
    child.expect_exact("which becomes the administrator access")
    child.expect_exact("Your choice:")
    child.sendline("t")
    return child


def secret(child, prompt, text):
    child.expect_exact(prompt)
    child.waitnoecho()
    child.sendline(text)


def no_more(child):
    """Declines another access and returns the exit status."""
    child.expect_exact("Add another access (y/n)?")
    child.sendline("n")
    child.expect(pexpect.EOF)
    child.close()
    return child.exitstatus


def wrong_pins(vyrcmd, out, token, pin, tries):
    child = start(vyrcmd, out, "Tries")
    pick(child, "Tokens present", "Token to use:", token)
    prompts = 0
    while child.expect_exact(["PIN of the token:", "Add another access (y/n)?"]) == 0:
        prompts += 1
        child.waitnoecho()
        child.sendline(pin + str(prompts))
    child.sendline("n")
    child.expect(pexpect.EOF)
    child.close()
    return 0 if prompts == tries and child.exitstatus != 0 else 1


def failing(vyrcmd, out, token, pin):
    child = start(vyrcmd, out, "Failing")
    if token != "-":
        pick(child, "Tokens present", "Token to use:", token)
        secret(child, "PIN of the token:", pin)
    return 0 if no_more(child) != 0 else 1


def main():
    if sys.argv[1] == "--wrong-pins":
        return wrong_pins(*sys.argv[3:7], int(sys.argv[2]))
    if sys.argv[1] == "--failing":
        return failing(*sys.argv[2:6])
    vyrcmd, out, token, pin, certificate = sys.argv[1:6]
    child = start(vyrcmd, out, "Tokens")
    pick(child, "Tokens present", "Token to use:", token)
    secret(child, "PIN of the token:", pin + "0")
    child.expect_exact("The PIN is incorrect.")
    secret(child, "PIN of the token:", pin)
    pick(child, "Usable certificates of the file", "Certificate to use:", certificate)
    child.expect_exact("Add another access (y/n)?")
    child.sendline("n")
    child.expect_exact("was created.")
    child.expect(pexpect.EOF)
    child.close()
    return 0 if child.exitstatus == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
