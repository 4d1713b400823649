#!/usr/bin/env python3
"""The real ShareletDll.dll in a process that plays the game: load, initSharelet,
commands over the real pipes, replies, log lines, crop files, exit hook, pinning
and the pipes' access list. Each scenario runs in a folder of its own that holds
the host (under a game's executable name) and the module."""
import os
import re
import shlex
import struct
import sys

from PIL import Image

from e2e_checks import Checker, game_folder, host_arguments, run_in

# The fake services and the test CA of the network clients' own tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'net', 'tests'))
import social_wire_test as fakes  # noqa: E402
from http_wire_test import tls_context, with_trusted_ca  # noqa: E402


def packet(code, data):
    return (bytes([0x7E]) + struct.pack('<H', len(data)) + bytes([code]) + data + bytes([0xBD])).hex()


def field(text, size):
    raw = text.encode('ascii')
    return raw + b'\0' * (size - len(raw))


def prepare(l, t, w, h, src, dst):
    return struct.pack('<iiii', l, t, w, h) + field(src, 260) + field(dst, 260)


def post_fb(path, token, message):
    return struct.pack('<II', len(token) + 1, len(message) + 1) + field(path, 260) + token + b'\0' + message + b'\0'


def check_fb(token):
    return struct.pack('<I', len(token) + 1) + token + b'\0'


def reply(code, value):
    return '7E 01 00 %02X %02X BD' % (code, value)


TOKEN = b'E2ESECRET0123'


def log_messages(folder):
    with open(os.path.join(folder, 'Sharelet.txt'), 'rb') as f:
        text = f.read().decode('latin-1')
    # Drop the time prefixes; text mode made every \n a \r\n.
    return [re.sub(r'^\[\d{4}:\d{2}:\d{2}:\d{2} - \d{2}\.\d{2}\.\d{4}\] ', '', m)
            for m in re.split(r'(?=\[\d{4}:\d{2}:\d{2}:\d{2} - )', text.replace('\r\n', '\n')) if m]


def run_host(args, folder, exe_name, host_args):
    # Without a display a message box returns at once instead of waiting for a click.
    env = dict(os.environ)
    env.pop('DISPLAY', None)
    r = run_in(args.runner, folder, exe_name, host_args, env=env)
    # The host fails with codes 10 to 19 and the module with its faults' codes: exit code 1
    # with no output and no log at all is the runner failing to start the program (seen once
    # under Wine, while another test's desktop came and went). It is started once more.
    if (r.returncode == 1 and not r.stdout and not r.stderr
            and not os.path.exists(os.path.join(folder, 'Sharelet.txt'))):
        print('note: %s did not start (exit code 1, no output, no log); starting it again' % exe_name,
              flush=True)
        r = run_in(args.runner, folder, exe_name, host_args, env=env)
    return r


def make_folder(args, name, exe_name):
    folder = game_folder(args.work, name, args.host, args.dll, exe_name)
    # The network clients may only reach a port where nothing listens.
    with open(os.path.join(folder, 'Sharelet.ini'), 'w') as f:
        f.write('[api]\nFacebookApiHost=127.0.0.1:9\nVKontakteApiHost=127.0.0.1:9\n')
    return folder


def scenario_tanks(args, c):
    folder = make_folder(args, 'tanks', 'WorldOfTanks.exe')
    Image.new('RGB', (64, 48), (10, 200, 30)).save(os.path.join(folder, 'shot.png'))
    bad_token = struct.pack('<I', 0)  # a counted token with no byte at all
    packets = [
        packet(6, b'\0'),                                      # no reply
        packet(11, prepare(8, 4, 32, 16, 'shot.png', 'crop.jpg')),
        packet(14, bad_token),                                 # lengths pass, text does not: 84 00
        packet(12, post_fb('missing.jpg', TOKEN, b'hi')),      # 82 00, no request
        packet(13, struct.pack('<III', 1, 1, 1) + b'x' * 88),  # counts differ: no reply
        packet(7, b'\1\2'),                                    # refused
        packet(11, prepare(60, 0, 32, 16, 'shot.png', 'out.jpg')),  # outside the picture: 81 00
        packet(14, check_fb(TOKEN)),                           # nothing listens: 84 00
        packet(10, field('Broken!', 256)),                     # a box, no reply
        packet(10, b'E' * 256),                                # no end inside the field: refused
        packet(15, struct.pack('<II', len(TOKEN) + 1, 3) + TOKEN + b'\0' + b'77\0'),  # 85 00
    ]
    expected = ' '.join([reply(0x81, 1), reply(0x84, 0), reply(0x82, 0), reply(0x81, 0), reply(0x84, 0),
                         reply(0x85, 0)])
    r = run_host(args, folder, 'WorldOfTanks.exe',
                 ['--runtime=MSVCR110.dll', '--init-twice', '--free-after-init', '--exit-via-runtime',
                  '--replies=%d' % (6 * 6), '--result=result.txt'] + packets)
    c.expect(r.returncode == 0, 'tanks: host exit code 0 (got %d) %r' % (r.returncode, r.stderr[-2000:]))
    result = open(os.path.join(folder, 'result.txt')).read().splitlines() if r.returncode == 0 else ['', '', '', '']
    c.expect(result[0] == expected, 'tanks: replies in order: %s' % result[0])
    log = log_messages(folder)
    for line in ['[Main] Dll Attach\r\n', '[Main] +initSharelet\n',
                 "[Main] VERSION: 'Sharelet 1.2.5 Dec 19 2014 19:57:43'\n", '[Main] GAME: WorldOfTanks\n',
                 '[SocialEngine] CSocialEngine::Init\n', '[SocialEngine] CSocialEngine::ProcessThread: enter\n',
                 '[Main] initSharelet: already started\n', '[Main] -initSharelet\n',
                 '[PyComm] CPyComm::ReaderThread New connection.\n',
                 '[PyComm] CPyComm::WriterThread New connection.\n',
                 '[PyComm] CPyComm::HandleCommand PYCMD_DO_INIT(6)\n',
                 "[SocialEngine] CSocialEngine::PreparePic: 'shot.png' -> 'crop.jpg' 8 4 32 16\n",
                 '[PyComm] CPyComm::ExecuteOneCommand text field without its end in command 14 size 4\n',
                 "[SocialEngine] CSocialEngine::ReadFileToMemory: Cannot read file 'missing.jpg': No such file or directory\n",
                 '[SocialEngine] CSocialEngine::PostPicFB: ReadFileToMemory failed\n',
                 '[PyComm] CPyComm::ExecuteOneCommand invalid post pic command 13 size2 100\n',
                 '[PyComm] CPyComm::ProcessOneCommand ERROR Invalid command: cmd=7 size=2\n',
                 '[SocialEngine] CSocialEngine::PreparePic: JpegUtils_CropPictureFile failed\n',
                 '[SocialEngine] CSocialEngine::CheckAuthFB: len=13\n',
                 '[PyComm] CPyComm::ProcessOneCommand ERROR Invalid command: cmd=10 size=256\n',
                 "[SocialEngine] CSocialEngine::CheckAuthVK: len=13 user='77'\n",
                 '[PyComm] PyComm_Shutdown \n', '[PyComm] CPyComm::Shutdown +\n', '[Main] Dll Detach\r\n']:
        c.expect(line in log, 'tanks: log has %r' % line)
    c.expect(log.count('[SocialEngine] CSocialEngine::Init\n') == 1, 'tanks: one engine start for two calls')
    c.expect(not any(TOKEN.decode() in m for m in log), 'tanks: no token text in the log')
    crop = os.path.join(folder, 'crop.jpg')
    ok = os.path.exists(crop)
    if ok:
        with Image.open(crop) as im:
            ok = im.format == 'JPEG' and im.size == (32, 16)
    c.expect(ok, 'tanks: crop.jpg is a 32 x 16 JPEG')
    c.expect(not os.path.exists(os.path.join(folder, 'out.jpg')), 'tanks: no file for the refused crop')
    # The access lists: the current user and SYSTEM, nobody else.
    if len(result) >= 4 and result[1]:
        user = result[1].split(' ', 1)[1]
        for side in (result[2], result[3]):
            acl = side.split(' ', 1)[1]
            aces = re.findall(r'\(([^)]*)\)', acl)
            trustees = sorted(a.split(';')[-1] for a in aces)
            c.expect(trustees == sorted([user, 'SY']), 'tanks: pipe access list %s admits only %s and SYSTEM'
                     % (acl, user))


def scenario_planes(args, c):
    folder = make_folder(args, 'planes', 'WorldOfWarplanes.exe')
    r = run_host(args, folder, 'WorldOfWarplanes.exe',
                 ['--runtime=MSVCR90.dll', '--exit-via-runtime', '--replies=6', '--result=result.txt',
                  packet(14, check_fb(b''))])
    c.expect(r.returncode == 0, 'planes: host exit code 0 (got %d)' % r.returncode)
    log = log_messages(folder)
    c.expect('[Main] GAME: WorldOfWarplanes\n' in log, 'planes: game detected')
    c.expect('[PyComm] PyComm_Shutdown \n' in log, "planes: exit hook in MSVCR90's exit list ran")
    c.expect('[SocialEngine] CSocialEngine::CheckAuthFB: len=0\n' in log, 'planes: empty token checked')


def scenario_no_runtime(args, c):
    # No game runtime loaded (and no game executable either): counts as World of Tanks.
    folder = make_folder(args, 'no_runtime', 'host.exe')
    r = run_host(args, folder, 'host.exe', [])
    c.expect(r.returncode == 0, 'no runtime: host exit code 0 (got %d)' % r.returncode)
    log = log_messages(folder)
    c.expect('[Main] GAME: WorldOfTanks\n' in log, 'no runtime: counts as World of Tanks')
    c.expect('[PyComm] SetupGameExitHook Can not find MSVCR*.dll in theprocess!\n' in log,
             'no runtime: the missing runtime is logged')
    c.expect('[Main] -initSharelet\n' in log, 'no runtime: initSharelet completes')


def post_vk(path, token, message, user):
    return (struct.pack('<III', len(token) + 1, len(message) + 1, len(user) + 1) + field(path, 260) + token + b'\0'
            + message + b'\0' + user + b'\0')


def scenario_network(args, c):
    """Posts and token checks through the module to fake services over HTTPS."""
    folder = make_folder(args, 'network', 'WorldOfTanks.exe')
    runner = shlex.split(args.runner)

    def cases():
        context = tls_context(folder, 'trusted')
        fb = fakes.start_server('fb', context)
        vk = fakes.start_server('vk', context)
        upload = fakes.start_server('upload', context)
        with open(os.path.join(folder, 'Sharelet.ini'), 'w') as f:
            f.write('[api]\nFacebookApiHost=127.0.0.1:%d\nVKontakteApiHost=127.0.0.1:%d\n'
                    % (fb.server_address[1], vk.server_address[1]))
        picture = bytes((i * 13 + 5) & 0xFF for i in range(3000))
        with open(os.path.join(folder, 'shot.jpg'), 'wb') as f:
            f.write(picture)
        upload_url = 'https://127.0.0.1:%d/upload.php?act=do_add' % upload.server_address[1]
        fakes.SCRIPT.set({
            ('fb', '/me/permissions'): (200, b'{"data":[]}'),
            ('fb', '/me/photos'): (200, b'{"id":"1"}'),
            ('vk', '/method/photos.getWallUploadServer'): (200, b'{"response":{"upload_url":"%s"}}'
                                                           % upload_url.encode()),
            ('upload', '/upload.php'): (200, b'{"server":628,"photo":"P1","hash":"h1"}'),
            ('vk', '/method/photos.saveWallPhoto'): (200, b'{"response":[{"id":"photo42_1001"}]}'),
            ('vk', '/method/wall.post'): (200, b'{"response":{"post_id":7}}'),
        })
        packets = [
            packet(14, check_fb(TOKEN)),
            packet(13, post_vk('shot.jpg', TOKEN, b'Hi there!', b'42')),
            packet(12, post_fb('shot.jpg', TOKEN, b'Look')),
        ]
        r = run_host(args, folder, 'WorldOfTanks.exe', ['--replies=18', '--result=result.txt'] + packets)
        c.expect(r.returncode == 0, 'network: host exit code 0 (got %d)' % r.returncode)
        result = open(os.path.join(folder, 'result.txt')).read().splitlines()[0] if r.returncode == 0 else ''
        c.expect(result == ' '.join([reply(0x84, 1), reply(0x83, 1), reply(0x82, 1)]),
                 'network: check, VKontakte post and Facebook post succeed: %s' % result)
        taken = [(q['server'], q['method'], q['target'].split('?', 1)[0]) for q in fakes.SCRIPT.taken()]
        c.expect(taken == [('fb', 'GET', '/me/permissions'), ('vk', 'GET', '/method/photos.getWallUploadServer'),
                           ('upload', 'POST', '/upload.php'), ('vk', 'GET', '/method/photos.saveWallPhoto'),
                           ('vk', 'GET', '/method/wall.post'), ('fb', 'POST', '/me/photos')],
                 'network: the requests in order: %s' % taken)
        bodies = [q['body'] for q in fakes.SCRIPT.taken()]
        c.expect(len(bodies) == 6 and picture in bodies[2] and picture in bodies[5],
                 'network: the picture file reached both uploads unchanged')
        log = log_messages(folder)
        c.expect('[SocialEngine] CSocialEngine::PostPicVK: SUCCESS\n' in log and
                 '[SocialEngine] CSocialEngine::PostPicFB: SUCCESS\n' in log, 'network: both posts logged')
        c.expect(not any(TOKEN.decode() in m for m in log), 'network: no token text in the log')
        return 0

    if with_trusted_ca(runner, args.ca_store, args.openssl, folder, cases) != 0:
        c.expect(False, 'network: the test CA is trusted in the prefix and removed afterwards')


def main():
    p = host_arguments()
    p.add_argument('--ca-store', required=True)
    p.add_argument('--openssl', required=True)
    args = p.parse_args()
    os.makedirs(args.work, exist_ok=True)
    c = Checker()
    scenario_tanks(args, c)
    scenario_planes(args, c)
    scenario_no_runtime(args, c)
    scenario_network(args, c)
    return c.exit_code()


if __name__ == '__main__':
    sys.exit(main())
