"""Shared by the module's end-to-end scripts: one line per check, a count of failures."""
import argparse
import os
import shlex
import shutil
import subprocess


class Checker:
    def __init__(self):
        self.failures = 0

    def expect(self, ok, what):
        print(('ok   ' if ok else 'FAIL ') + what)
        if not ok:
            self.failures += 1

    def exit_code(self):
        print('%d failed' % self.failures)
        return 1 if self.failures else 0


def game_folder(work, name, host, dll, exe_name):
    """A fresh folder holding the host under a game's executable name and the module."""
    folder = os.path.join(work, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    shutil.copy(host, os.path.join(folder, exe_name))
    shutil.copy(dll, os.path.join(folder, 'ShareletDll.dll'))
    return folder


def run_in(runner, folder, exe_name, host_args, env=None, timeout=120):
    cmd = shlex.split(runner) + [os.path.join(folder, exe_name)] + host_args
    return subprocess.run(cmd, cwd=folder, env=env, timeout=timeout, capture_output=True)


def host_arguments():
    """The arguments every module end-to-end script takes: how to run a Windows
    program, the host, the module and a scratch folder. Callers add their own."""
    p = argparse.ArgumentParser()
    p.add_argument('--runner', default='')
    p.add_argument('--host', required=True)
    p.add_argument('--dll', required=True)
    p.add_argument('--work', required=True)
    return p
