#!/usr/bin/env python3
"""Crash report of the real ShareletDll.dll: a host loads the module, calls
initSharelet and faults. Checked: the report lines in Sharelet.txt, the stack
dump, the end line, CrashMiniDump.dmp as winedump reads it, the message
without minidump when DbgHelp.dll cannot be loaded, a DbgHelp.dll planted in
the game's folder left alone, and the whole report while another handle holds
the log open. Run without a display, so the message box returns at once."""
import shutil
import os
import re
import subprocess
import sys

from e2e_checks import Checker, game_folder, host_arguments, run_in


def crash(args, name, kind, extra_env=None, host_args=(), prepare=None):
    folder = game_folder(args.work, name, args.host, args.dll, 'WorldOfTanks.exe')
    if prepare:
        prepare(folder)
    env = dict(os.environ)
    env.pop('DISPLAY', None)
    env.update(extra_env or {})
    r = run_in(args.runner, folder, 'WorldOfTanks.exe', ['--crash=' + kind] + list(host_args), env=env,
               timeout=300)
    with open(os.path.join(folder, 'Sharelet.txt'), 'rb') as f:
        text = f.read().decode('latin-1')
    return folder, r.returncode, text


def report_part(text):
    """The crash report: everything from the heading on (it is written raw)."""
    at = text.find('_____________ Exception _____________\n')
    return text[at:] if at >= 0 else ''


def check_common(c, name, report, bits, location):
    hexw = bits // 4
    reg = r'[0-9A-F]{%d}' % hexw
    c.expect(re.search(r'^Time: \[\d{4}:\d{2}:\d{2}:\d{2} - \d{2}\.\d{2}\.\d{4}\]$', report, re.M) is not None,
             name + ': time line')
    c.expect('>>>[[[Press Ctrl+C to COPY this report]]]<<<\n\n' in report, name + ': first report line')
    names = ('Eip', 'Esp', 'Ebp', 'Eax', 'Ebx', 'Ecx', 'Edx', 'Esi', 'Edi') if bits == 32 else \
            ('Rip', 'Rsp', 'Rbp', 'Rax', 'Rbx', 'Rcx', 'Rdx', 'Rsi', 'Rdi')
    regs = r'{0}:{r}\t{1}:{r}\t{2}:{r}\n{3}:{r}\t{4}:{r}\t{5}:{r}\n{6}:{r}\t{7}:{r}\t{8}:{r}\nEFlags:[0-9A-F]{{8}}\n\n'
    c.expect(re.search(regs.format(*names, r=reg), report) is not None, name + ': register lines')
    c.expect(re.search(r'WorldOfTanks base: %s\nShareletDll base: %s\n' % (reg, reg), report) is not None,
             name + ': base lines')
    c.expect(re.search(r'(EIP|RIP) location: %s\+%s\n' % (location, reg), report) is not None,
             name + ': the faulting instruction lies in ' + location)
    c.expect(re.search(r'\nThread ID: [0-9A-F]{8}\n\nStack dump:\n-------------\n\n', report) is not None,
             name + ': thread and stack heading')
    lines = re.findall(r'^%s (?:%s(?: <<EXE)?|<BAD>)$' % (reg, reg), report, re.M)
    c.expect(len(lines) == 600, name + ': 600 stack lines (got %d)' % len(lines))
    c.expect(any(l.endswith('<<EXE') for l in lines), name + ': return addresses into the game are marked')


def main():
    p = host_arguments()
    p.add_argument('--bits', type=int, required=True)
    p.add_argument('--winedump', default='winedump')
    p.add_argument('--planted', required=True, help='a DLL that marks its own loading')
    args = p.parse_args()
    os.makedirs(args.work, exist_ok=True)
    c = Checker()
    hexw = args.bits // 4

    # A DbgHelp.dll in the game's folder, and Wine told to prefer such a copy
    # to its own: the module must still take the system's.
    def plant(folder):
        shutil.copy(args.planted, os.path.join(folder, 'dbghelp.dll'))

    folder, code, text = crash(args, 'write0', 'write0', {'WINEDLLOVERRIDES': 'dbghelp=n,b'}, prepare=plant)
    report = report_part(text)
    # The marker is named as the library was asked for, in whatever case.
    markers = [n for n in os.listdir(folder) if n.lower().endswith('.loaded')]
    c.expect(not markers, "write0: the dbghelp.dll in the game's folder was not loaded %s" % markers)
    c.expect(code != 0, 'write0: the process ended with a failure code (%d)' % code)
    c.expect('[Main] -initSharelet' in text, 'write0: the module was started')
    c.expect('Error: EXCEPTION_ACCESS_VIOLATION from SUEF\n' in report, 'write0: error line')
    c.expect('Access address: %s was write.\n' % ('0' * hexw) in report, 'write0: access line')
    check_common(c, 'write0', report, args.bits, r'WorldOfTanks\.exe')
    c.expect(report.endswith('> THE END <\n'), 'write0: the dump ends the log')
    dump = os.path.join(folder, 'CrashMiniDump.dmp')
    c.expect(os.path.exists(dump) and os.path.getsize(dump) > 0, 'write0: minidump written')
    if os.path.exists(dump):
        r = subprocess.run([args.winedump, 'dump', dump], capture_output=True, timeout=300)
        out = r.stdout.decode('latin-1')
        c.expect(r.returncode == 0 and 'Stream [' in out, 'write0: winedump reads the dump')
        # winedump names the full-memory list (stream type 9) only by its number.
        c.expect(re.search(r'Stream \[\d+\]: Exception', out) is not None and
                 re.search(r'Stream \[\d+\]: (Memory64|NIY 9\b)', out) is not None,
                 'write0: the dump holds the exception and the full memory')

    # An unnamed code; no DbgHelp.dll to be had: the report and the box still come.
    folder, code, text = crash(args, 'raise', 'raise', {'WINEDLLOVERRIDES': 'dbghelp='})
    report = report_part(text)
    c.expect('Error: E0424242 UNKNOWN from SUEF\n' in report, 'raise: error line for an unnamed code')
    c.expect('Access address' not in report, 'raise: no access line')
    # RaiseException itself faults: inside the system's library.
    check_common(c, 'raise', report, args.bits, r'kernelbase\.dll')
    c.expect(report.endswith('> THE END <\nCan not get MiniDumpWriteDump\n'),
             'raise: without DbgHelp the log ends with the dump message')
    c.expect(not os.path.exists(os.path.join(folder, 'CrashMiniDump.dmp')), 'raise: no minidump')

    # Another thread inside a log line holds the file open with write access:
    # the crash writer still appends the whole report.
    folder, code, text = crash(args, 'held', 'write0', {'WINEDLLOVERRIDES': 'dbghelp='}, host_args=['--hold-log'])
    report = report_part(text)
    c.expect(code != 0, 'held: the process ended with a failure code (%d)' % code)
    c.expect('Error: EXCEPTION_ACCESS_VIOLATION from SUEF\n' in report, 'held: error line')
    check_common(c, 'held', report, args.bits, r'WorldOfTanks\.exe')
    c.expect(report.endswith('> THE END <\nCan not get MiniDumpWriteDump\n'), 'held: the report is whole')

    return c.exit_code()


if __name__ == '__main__':
    sys.exit(main())
