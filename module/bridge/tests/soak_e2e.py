#!/usr/bin/env python3
"""Soak of the real ShareletDll.dll: a host loads the module and relays its
standard input and output to the module's pipes, and this driver sends a
long run of commands of every kind (valid and refused lengths, crops, both
token checks, both posts against fake services over HTTPS, failing ones too),
a cycle at a time, checking each cycle's replies (once each, in order) and the
requests the services received. After a warm-up it reads the process's
resident memory and open descriptors from the host's own /proc entry (Wine
reports neither from inside), and again at the end: the memory may grow by at
most 1 MiB, the descriptors by at most 10."""
import os
import select
import shlex
import struct
import subprocess
import sys
import time

from PIL import Image

from e2e_checks import Checker, game_folder, host_arguments
from module_e2e import TOKEN, check_fb, packet, post_fb, post_vk, prepare

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'net', 'tests'))
import social_wire_test as fakes  # noqa: E402
from http_wire_test import tls_context, with_trusted_ca  # noqa: E402

MEMORY_GROWTH_LIMIT = 1024 * 1024
DESCRIPTOR_GROWTH_LIMIT = 10
REPLY_TIMEOUT = 120


def check_vk(token, user):
    return struct.pack('<II', len(token) + 1, len(user) + 1) + token + b'\0' + user + b'\0'


def cycle():
    """One round of commands: (packet bytes, expected reply or None, requests
    the services receive). Commands without a reply come first, so every cycle
    ends with a reply and is wholly done once its replies are in."""
    fb_check = [('fb', 'GET', '/me/permissions')]
    vk_check = [('vk', 'GET', '/method/account.getAppPermissions')]
    fb_post = [('fb', 'POST', '/me/photos')]
    vk_post = [('vk', 'GET', '/method/photos.getWallUploadServer'), ('upload', 'POST', '/upload.php'),
               ('vk', 'GET', '/method/photos.saveWallPhoto'), ('vk', 'GET', '/method/wall.post')]
    commands = [
        (6, b'\0', None, []),                                           # start: no reply
        (6, b'\0\0', None, []),                                         # refused length
        (7, b'\1\2', None, []),                                         # unknown code
        (10, b'E' * 256, None, []),                                     # text without its end: refused
        (12, b'x' * 267, None, []),                                     # shorter than its fixed part
        (13, struct.pack('<III', 1, 1, 1) + b'x' * 88, None, []),       # counts differ
        (14, struct.pack('<I', 9) + b'abc\0', None, []),                # counts differ
        (15, struct.pack('<II', 1, 1) + b'\0', None, []),               # counts differ
        (11, prepare(8, 4, 32, 16, 'shot.png', 'crop.jpg'), (0x81, 1), []),
        (14, check_fb(TOKEN), (0x84, 1), fb_check),
        (15, check_vk(TOKEN, b'42'), (0x85, 1), vk_check),
        (12, post_fb('shot.jpg', TOKEN, b'Look'), (0x82, 1), fb_post),
        (13, post_vk('shot.jpg', TOKEN, b'Hi there!', b'42'), (0x83, 1), vk_post),
        (11, prepare(60, 0, 32, 16, 'shot.png', 'out.jpg'), (0x81, 0), []),  # outside the picture
        (12, post_fb('missing.jpg', TOKEN, b'hi'), (0x82, 0), []),           # no such file
        (14, struct.pack('<I', 0), (0x84, 0), []),                           # token without its end
    ]
    return [(bytes.fromhex(packet(code, data)), r, q) for code, data, r, q in commands]


def reply_bytes(expected):
    return b''.join(bytes([0x7E, 0x01, 0x00, code, value, 0xBD]) for code, value in expected)


def read_exactly(stream, count):
    data = b''
    while len(data) < count:
        ready, _, _ = select.select([stream], [], [], REPLY_TIMEOUT)
        if not ready:
            break
        piece = os.read(stream.fileno(), count - len(data))
        if not piece:
            break
        data += piece
    return data


def windows_process(pid, exe_name):
    """The Linux process that runs the Windows program, once it does: the
    runner execs into Wine's loader, which runs the program in the same
    process and names it after the program; a runner that starts it as a
    child instead is followed to it."""
    deadline = time.time() + 30
    while time.time() < deadline:
        candidates = [pid]
        try:
            with open('/proc/%d/task/%d/children' % (pid, pid)) as f:
                candidates += [int(x) for x in f.read().split()]
        except OSError:
            pass
        for p in candidates:
            try:
                with open('/proc/%d/cmdline' % p, 'rb') as f:
                    if f.read().split(b'\0')[0].endswith(exe_name.encode()):
                        return p
            except OSError:
                pass
        time.sleep(0.1)
    return None


def resources(pid):
    """Resident memory in bytes and the number of open descriptors."""
    with open('/proc/%d/status' % pid) as f:
        rss = next(int(line.split()[1]) * 1024 for line in f if line.startswith('VmRSS:'))
    return rss, len(os.listdir('/proc/%d/fd' % pid))


def main():
    p = host_arguments()
    p.add_argument('--ca-store', required=True)
    p.add_argument('--openssl', required=True)
    p.add_argument('--commands', type=int, default=10000)
    p.add_argument('--warmup', type=int, default=1000, help='commands before the first measurement')
    args = p.parse_args()
    os.makedirs(args.work, exist_ok=True)
    c = Checker()
    folder = game_folder(args.work, 'soak', args.host, args.dll, 'WorldOfTanks.exe')
    runner = shlex.split(args.runner)

    def run():
        context = tls_context(folder, 'trusted')
        servers = {name: fakes.start_server(name, context) for name in ('fb', 'vk', 'upload')}
        with open(os.path.join(folder, 'Sharelet.ini'), 'w') as f:
            f.write('[api]\nFacebookApiHost=127.0.0.1:%d\nVKontakteApiHost=127.0.0.1:%d\n'
                    % (servers['fb'].server_address[1], servers['vk'].server_address[1]))
        Image.new('RGB', (64, 48), (10, 200, 30)).save(os.path.join(folder, 'shot.png'))
        with open(os.path.join(folder, 'shot.jpg'), 'wb') as f:
            f.write(bytes((i * 13 + 5) & 0xFF for i in range(3000)))
        upload_url = 'https://127.0.0.1:%d/upload.php?act=do_add' % servers['upload'].server_address[1]
        answers = {
            ('fb', '/me/permissions'): (200, b'{"data":[]}'),
            ('fb', '/me/photos'): (200, b'{"id":"1"}'),
            ('vk', '/method/account.getAppPermissions'): (200, b'{"response":1}'),
            ('vk', '/method/photos.getWallUploadServer'): (200, b'{"response":{"upload_url":"%s"}}'
                                                           % upload_url.encode()),
            ('upload', '/upload.php'): (200, b'{"server":628,"photo":"P1","hash":"h1"}'),
            ('vk', '/method/photos.saveWallPhoto'): (200, b'{"response":[{"id":"photo42_1001"}]}'),
            ('vk', '/method/wall.post'): (200, b'{"response":{"post_id":7}}'),
        }
        env = dict(os.environ)
        env.pop('DISPLAY', None)
        host = subprocess.Popen(runner + [os.path.join(folder, 'WorldOfTanks.exe'), '--relay'], cwd=folder,
                                env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        pid = windows_process(host.pid, 'WorldOfTanks.exe')
        if pid is None:
            host.kill()
            host.wait()
            c.expect(False, 'the Linux process of the host was found')
            return 0
        with open('/proc/%d/cmdline' % pid, 'rb') as f:
            print('host process %d: %s' % (pid, f.read().replace(b'\0', b' ').decode(errors='replace')))
        rounds = cycle()
        sent = 0
        bad_cycles = 0
        bad_requests = 0
        baseline = None
        samples = []
        started = time.time()
        try:
            while sent < args.commands:
                batch = rounds[:args.commands - sent]
                fakes.SCRIPT.set(answers)
                expected = [r for _, r, _ in batch if r]
                host.stdin.write(b''.join(pkt for pkt, _, _ in batch))
                host.stdin.flush()
                want = reply_bytes(expected)
                got = read_exactly(host.stdout, len(want))
                sent += len(batch)
                if got != want:
                    bad_cycles += 1
                    if len(got) < len(want):
                        c.expect(False, 'replies stopped after %d commands (got %s, wanted %s)'
                                 % (sent, got.hex(' '), want.hex(' ')))
                        break
                    if bad_cycles <= 3:
                        print('cycle ending at %d: replies %s, wanted %s' % (sent, got.hex(' '), want.hex(' ')))
                # Every post and check reached its service, in order, once.
                taken = [(q['server'], q['method'], q['target'].split('?', 1)[0]) for q in fakes.SCRIPT.taken()]
                if taken != [q for _, _, reqs in batch for q in reqs]:
                    bad_requests += 1
                    if bad_requests <= 3:
                        print('cycle ending at %d: requests %s' % (sent, taken))
                if baseline is None and sent >= args.warmup:
                    baseline = resources(pid)
                    samples.append((sent, baseline))
                elif baseline is not None and len(samples) < 11 and sent >= args.warmup + \
                        len(samples) * (args.commands - args.warmup) // 10:
                    samples.append((sent, resources(pid)))
            final = resources(pid)
            samples.append((sent, final))
            elapsed = time.time() - started
            host.stdin.close()
            rest = host.stdout.read()
            code = host.wait(timeout=60)
        finally:
            if host.poll() is None:
                host.kill()
                host.wait()
        for n, (rss, fds) in samples:
            print('after %6d commands: VmRSS %8d KiB, %4d descriptors' % (n, rss // 1024, fds))
        print('%d commands in %.1f s' % (sent, elapsed))
        c.expect(sent == args.commands, 'all %d commands sent' % args.commands)
        c.expect(bad_cycles == 0, 'every reply came once, in order, with its value (%d cycles differed)' % bad_cycles)
        c.expect(bad_requests == 0, 'every cycle reached the services as sent (%d differed)' % bad_requests)
        c.expect(rest == b'', 'no reply beyond those of the commands (%r)' % rest[:60])
        c.expect(code == 0, 'host exit code 0 (got %d)' % code)
        if baseline is not None:
            growth = final[0] - baseline[0]
            c.expect(growth <= MEMORY_GROWTH_LIMIT,
                     'memory grew by %d KiB after the warm-up (at most %d)' % (growth // 1024,
                                                                               MEMORY_GROWTH_LIMIT // 1024))
            c.expect(final[1] - baseline[1] <= DESCRIPTOR_GROWTH_LIMIT,
                     'descriptors grew by %d after the warm-up (at most %d)' % (final[1] - baseline[1],
                                                                                DESCRIPTOR_GROWTH_LIMIT))
        else:
            c.expect(False, 'the warm-up ended before the run did')
        with open(os.path.join(folder, 'Sharelet.txt'), 'rb') as f:
            log = f.read().decode('latin-1')
        c.expect(log.count('[PyComm] CPyComm::HandleCommand ') == args.commands,
                 'the log has each command once (%d)' % log.count('[PyComm] CPyComm::HandleCommand '))
        c.expect('out of memory' not in log, 'nothing ran out of memory')
        c.expect(TOKEN.decode() not in log, 'no token text in the log')
        return 0

    if with_trusted_ca(runner, args.ca_store, args.openssl, folder, run) != 0:
        c.expect(False, 'the test CA is trusted in the prefix and removed afterwards')
    return c.exit_code()


if __name__ == '__main__':
    sys.exit(main())
