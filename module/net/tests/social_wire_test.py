#!/usr/bin/env python3
"""The Facebook and VKontakte clients against fake services on 127.0.0.1.

A fake Graph API, a fake VKontakte API and two fake upload servers (HTTPS with
a certificate of a CA made here and trusted only inside the test Wine prefix,
and one plain HTTP upload server) answer as each case scripts them. The test
client is copied into a folder of its own with a Sharelet.ini that points the
clients at the fakes, runs once per case, and the driver checks its result,
the exact requests the servers received (targets, multipart bodies byte for
byte), that a failed step stops the post, and the module log, which must never
hold a token.
"""
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_wire_test import Checker, read_file, tls_context, wire_main  # noqa: E402

TOKEN = "VKTOKENSECRET0123456789abcdefXYZ"
FB_TOKEN = "FBTOKENSECRET0123456789abcdefXYZ"
USER = "42"
BOUNDARY = b"AbA8BEEAz0184B2237E14"
CLOSING = b"--" + BOUNDARY + b"--\r\n\r\n"
CLIENT_TIMEOUT = 120


def json_bytes(value):
    return json.dumps(value, separators=(",", ":")).encode()


def pattern(count):
    return bytes((i * 7 + 3) & 0xFF for i in range(count))


def text_part(name, value):
    return (b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"" + name + b"\"\r\n\r\n" + value
            + b"\r\n")


def file_part(name, data):
    return (b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"" + name
            + b"\"; filename=\"photo.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n" + data + b"\r\n")


class Script:
    """What the fake servers answer, per path, and what they received."""

    def __init__(self):
        self.lock = threading.Lock()
        self.answers = {}
        self.requests = []

    def set(self, answers):
        with self.lock:
            self.answers = dict(answers)
            self.requests = []

    def record(self, server, method, target, headers, body):
        with self.lock:
            self.requests.append({"server": server, "method": method, "target": target, "headers": headers,
                                  "body": body})
            answer = self.answers.get((server, target.split("?", 1)[0]), (404, b"no such page"))
        return answer(target) if callable(answer) else answer

    def taken(self):
        with self.lock:
            return list(self.requests)


SCRIPT = Script()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def serve(self):
        length = self.headers.get("Content-Length")
        body = self.rfile.read(int(length)) if length else b""
        answer = SCRIPT.record(self.server.name, self.command, self.path, dict(self.headers.items()), body)
        if answer == "hangup":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        status, data = answer[0], answer[1]
        if len(answer) == 3 and answer[2] == "short":
            # Promises the whole answer, sends its first half, then closes.
            self.send_response(status)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[:len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = serve
    do_POST = serve


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


def start_server(name, context=None):
    server = Server(("127.0.0.1", 0), Handler)
    server.name = name
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    return wire_main(run_cases)


def run_cases(args, runner):
    context = tls_context(args.work, "trusted")
    fb = start_server("fb", context)
    vk = start_server("vk", context)
    upload = start_server("upload", context)
    plain_upload = start_server("plain-upload")
    fb_host = f"127.0.0.1:{fb.server_address[1]}"
    vk_host = f"127.0.0.1:{vk.server_address[1]}"
    upload_base = f"https://127.0.0.1:{upload.server_address[1]}"
    plain_upload_base = f"http://127.0.0.1:{plain_upload.server_address[1]}"

    # The client reads Sharelet.ini beside itself: it gets a folder of its own.
    bin_dir = os.path.join(args.work, "bin")
    os.makedirs(bin_dir)
    client = os.path.join(bin_dir, os.path.basename(args.client))
    shutil.copy2(args.client, client)
    default_ini = f"[api]\r\nFacebookApiHost={fb_host}\r\nVKontakteApiHost={vk_host}\r\n"

    checker = Checker()
    count = [0]

    def run(case, argv, answers, ini=default_ini, alloc_limit=None):
        count[0] += 1
        folder = os.path.join(args.work, f"case{count[0]:03d}-{case}")
        os.makedirs(folder)
        with open(os.path.join(bin_dir, "Sharelet.ini"), "w", newline="") as f:
            f.write(ini)
        SCRIPT.set(answers)
        command = runner + [client] + (["--alloc-limit", str(alloc_limit)] if alloc_limit else []) + argv
        done = subprocess.run(command, cwd=folder, capture_output=True, timeout=CLIENT_TIMEOUT)
        log = read_file(os.path.join(folder, "Sharelet.txt")).decode("latin-1")
        checker.check(case, done.returncode in (0, 1), f"client failed to run: {done.stderr!r}")
        checker.check(case, TOKEN not in log and FB_TOKEN not in log, "a token reached the log")
        checker.check(case, "\n" not in log.replace("\r\n", ""), "log line ends are not CR LF")
        return done.returncode == 0, log.replace("\r\n", "\n"), SCRIPT.taken()

    def has(case, log, line):
        checker.check(case, line in log, f"log lacks {line!r}")

    def targets(requests):
        return [(r["server"], r["method"], r["target"]) for r in requests]

    # ---- Facebook ----
    fb_photos = f"/me/photos?access_token={FB_TOKEN}"
    fb_permissions = f"/me/permissions?access_token={FB_TOKEN}"
    for case, size, message in (("fb-post", 5000, b"Hello, world"), ("fb-post-empty", 0, b""),
                                ("fb-post-raw-message", 1, "Привет & a+b=c%20".encode("utf-8"))):
        ok, log, requests = run(case, ["fb-post", str(size), FB_TOKEN, "hex:" + message.hex()],
                                {("fb", "/me/photos"): (200, b'{"id":"1"}')})
        checker.check(case, ok, "post failed")
        checker.check(case, targets(requests) == [("fb", "POST", fb_photos)], f"requests {targets(requests)}")
        # The message goes out as it is, without any encoding.
        expected = text_part(b"message", message) + file_part(b"source", pattern(size)) + CLOSING
        checker.check(case, requests and requests[0]["body"] == expected, "multipart body differs")
        has(case, log, "[VKontakte] SendRequestInternal: FULL strRequest='/me/photos?access_token='\n")
        has(case, log, f"[Facebook] Sharelet.ini: FacebookApiHost={fb_host}\n")
        checker.check(case, "[Facebook] FacebookPicturePostFromMemory" not in log, "failure line on success")

    for case, answer in (("fb-post-404", (404, b"{}")), ("fb-post-500", (500, b"{}")), ("fb-post-hangup", "hangup")):
        ok, log, requests = run(case, ["fb-post", "100", FB_TOKEN, "Hi"], {("fb", "/me/photos"): answer})
        checker.check(case, not ok, "reported success")
        checker.check(case, len(requests) == 1, f"{len(requests)} requests")
        has(case, log, "[Facebook] FacebookPicturePostFromMemory: SendPostRequest failed\n")

    for case, token, answer, expect_ok in (("fb-check", FB_TOKEN, (200, b'{"data":[]}'), True),
                                           ("fb-check-any-answer", FB_TOKEN, (200, b"false"), True),
                                           ("fb-check-empty-token", "", (200, b"{}"), True),
                                           ("fb-check-400", FB_TOKEN, (400, b'{"error":{}}'), False),
                                           ("fb-check-hangup", FB_TOKEN, "hangup", False)):
        ok, log, requests = run(case, ["fb-check", token], {("fb", "/me/permissions"): answer})
        checker.check(case, ok == expect_ok, f"result {ok}")
        target = f"/me/permissions?access_token={token}"
        checker.check(case, targets(requests) == [("fb", "GET", target)], f"requests {targets(requests)}")
        has(case, log, f"[Facebook] FacebookCheckToken: len={len(token)}\n")
        if expect_ok:
            has(case, log, f"[Facebook] RESPONSE='{answer[1].decode()}'\n")
        else:
            has(case, log, "[Facebook] FacebookCheckToken: SendGetRequest failed\n")
    del fb_permissions

    # ---- VKontakte: a whole post ----
    upload_path = "/upload.php?act=do_add&mid=42&aid=-14"
    step1 = f"/method/photos.getWallUploadServer?owner_id={USER}&access_token={TOKEN}"

    def step3(server="628", photo="PHOTO.value-1", hash_="h1"):
        return (f"/method/photos.saveWallPhoto?owner_id={USER}&access_token={TOKEN}&server={server}&photo={photo}"
                f"&hash={hash_}")

    def step4(message="Hi%20there%21", attachment="photo42_1001"):
        return f"/method/wall.post?owner_id={USER}&access_token={TOKEN}&message={message}&attachments={attachment}"

    def upload_answer(base=upload_base):
        return (200, b'{"response":{"upload_url":"' + (base + upload_path).encode() + b'"}}')

    good = {
        ("vk", "/method/photos.getWallUploadServer"): upload_answer(),
        ("upload", "/upload.php"): (200, b'{"server":628,"photo":"PHOTO.value-1","hash":"h1"}'),
        ("vk", "/method/photos.saveWallPhoto"): (200, b'{"response":[{"id":"photo42_1001","owner_id":42}]}'),
        ("vk", "/method/wall.post"): (200, b'{"response":{"post_id":7}}'),
    }
    whole = [("vk", "GET", step1), ("upload", "POST", upload_path), ("vk", "GET", step3()), ("vk", "GET", step4())]

    def vk_post(case, answers, size=5000, message="Hi there!", **kw):
        return run(case, ["vk-post", str(size), TOKEN, USER, message], answers, **kw)

    ok, log, requests = vk_post("vk-post", good)
    checker.check("vk-post", ok, "post failed")
    checker.check("vk-post", targets(requests) == whole, f"requests {targets(requests)}")
    checker.check("vk-post", len(requests) > 1 and requests[1]["body"] == file_part(b"photo", pattern(5000)) + CLOSING,
                  "upload body differs")
    checker.check("vk-post", len(requests) > 1 and requests[1]["headers"].get("Content-Type")
                  == "multipart/form-data; boundary=AbA8BEEAz0184B2237E14", "upload content type")
    for line in ("[VKontakte] VKontaktePicturePostFromMemory 4 kBytes\n",
                 f"[VKontakte] Sharelet.ini: VKontakteApiHost={vk_host}\n",
                 f"[VKontakte] UPLOAD_URL: '{upload_base}{upload_path}'\n",
                 "[VKontakte] RESPONSE: '{\"response\":{\"post_id\":7}}'\n",
                 "[VKontakte] SendRequestInternal: FULL strRequest='/method/photos.getWallUploadServ'\n",
                 "[VKontakte] SendRequestInternal: FULL strRequest='/method/wall.post?owner_id=42&access_token='\n"):
        has("vk-post", log, line)
    checker.check("vk-post", " failed" not in log, "a failure line on success")

    # Picture sizes in the first line; an empty message; bytes beyond ASCII;
    # the upload address as step 1 gives it, plain HTTP included.
    for case, size, message, kb, expected_message in (("vk-1536", 1536, "Hi there!", 1, "Hi%20there%21"),
                                                      ("vk-1023", 1023, "", 0, ""),
                                                      ("vk-cyrillic", 0, "hex:d09fd180d0b8", 0, "%D0%9F%D1%80%D0%B8")):
        ok, log, requests = vk_post(case, good, size=size, message=message)
        checker.check(case, ok, "post failed")
        has(case, log, f"[VKontakte] VKontaktePicturePostFromMemory {kb} kBytes\n")
        checker.check(case, requests and requests[-1]["target"] == step4(expected_message),
                      f"wall post target {requests and requests[-1]['target']}")
        checker.check(case, len(requests) > 1 and requests[1]["body"] == file_part(b"photo", pattern(size)) + CLOSING,
                      "upload body differs")
    answers = dict(good)
    answers[("vk", "/method/photos.getWallUploadServer")] = upload_answer(plain_upload_base)
    answers[("plain-upload", "/upload.php")] = good[("upload", "/upload.php")]
    ok, _, requests = vk_post("vk-plain-upload", answers)
    checker.check("vk-plain-upload", ok and [r["server"] for r in requests] == ["vk", "plain-upload", "vk", "vk"],
                  f"requests {targets(requests)}")

    # Each step failing: its check's line, the step's line, nothing after it.
    s1, s2, s3, s4 = ("vk", "/method/photos.getWallUploadServer"), ("upload", "/upload.php"), \
        ("vk", "/method/photos.saveWallPhoto"), ("vk", "/method/wall.post")
    step_lines = {1: "[VKontakte] VK_getOwnerPhotoUploadServer failed\n", 2: "[VKontakte] VK_postPhoto failed\n",
                  3: "[VKontakte] VK_saveWallPhoto failed\n", 4: "[VKontakte] VK_wall_post failed\n"}
    parse1, parse2, parse3 = "JSON parse failed\n", "JSON parse failed2\n", "JSON parse failed 3 \n"
    deep = b"[" * 5000 + b"]" * 5000
    failing = [
        # step 1
        (1, s1, (200, b'{"error":{"error_code":5,"error_msg":"User authorization failed"}}'), "JSON parse no reponse\n"),
        (1, s1, (200, b'{"response":{"upload_url":12}}'), "JSON parse no upload_url\n"),
        (1, s1, (200, b'{"response":{"upload_url":null}}'), "JSON parse no upload_url\n"),
        (1, s1, (200, b'{"response":{}}'), "JSON parse no upload_url\n"),
        (1, s1, (200, b'{"response":["https://127.0.0.1:9/"]}'), "JSON parse no reponse\n"),
        (1, s1, (200, b'{"response":"https://127.0.0.1:9/"}'), "JSON parse no reponse\n"),
        (1, s1, (200, b'[{"response":{"upload_url":"https://127.0.0.1:9/"}}]'), "JSON parse no reponse\n"),
        (1, s1, (200, b'"text"'), "JSON parse no reponse\n"),
        (1, s1, (200, b"null"), "JSON parse no reponse\n"),
        (1, s1, (200, b""), parse1),
        (1, s1, (200, b"{not json"), parse1),
        (1, s1, (200, deep), parse1),
        (1, s1, (404, b'{"response":{"upload_url":"https://127.0.0.1:9/"}}'), parse1),
        (1, s1, (500, b""), parse1),
        (1, s1, "hangup", parse1),
        (1, s1, (200, b'{"response":{"upload_url":"https://127.0.0.1:9/"}}', "short"), parse1),
        # step 2
        (2, s2, (200, b'{"server":628,"photo":"p"}'), "JSON parse 2 no values\n"),
        (2, s2, (200, b'{"server":628,"photo":"p","hash":null}'), "JSON parse 2 no values\n"),
        (2, s2, (200, b'{"server":628,"photo":["p"],"hash":"h"}'), "JSON parse 2 no values\n"),
        (2, s2, (200, b'{"server":{},"photo":"p","hash":"h"}'), "JSON parse 2 no values\n"),
        (2, s2, (200, b'[{"server":628,"photo":"p","hash":"h"}]'), "JSON parse 2 no values\n"),
        (2, s2, (200, b"17"), "JSON parse 2 no values\n"),
        (2, s2, (200, b""), parse2),
        (2, s2, (500, b'{"server":628,"photo":"p","hash":"h"}'), parse2),
        (2, s2, "hangup", parse2),
        # step 3
        (3, s3, (200, b'{"response":[]}'), "JSON parse no strid 3\n"),
        (3, s3, (200, b'{"response":[{"id":1001,"owner_id":42}]}'), "JSON parse no strid 3\n"),
        (3, s3, (200, b'{"response":[{"id":null}]}'), "JSON parse no strid 3\n"),
        (3, s3, (200, b'{"response":[5]}'), "JSON parse no strid 3\n"),
        (3, s3, (200, b'{"response":[null]}'), "JSON parse no strid 3\n"),
        (3, s3, (200, b'{"response":[["photo42_1"]]}'), "JSON parse no strid 3\n"),
        (3, s3, (200, b'{"response":{"id":"photo42_1"}}'), "JSON parse response is not array 3\n"),
        (3, s3, (200, b'{"error":{"error_code":100}}'), "JSON parse response is not array 3\n"),
        (3, s3, (200, b'"photo42_1"'), "JSON parse response is not array 3\n"),
        (3, s3, (200, b""), parse3),
        (3, s3, (404, b'{"response":[{"id":"photo42_1"}]}'), parse3),
        # step 4: only the status counts
        (4, s4, (500, b'{"response":{"post_id":7}}'), "SendRequestInternal: HTTP Request failed: HTTP STATUS=500\n"),
        (4, s4, "hangup", "SendRequestInternal: WinHttpReceiveResponse failed"),
    ]
    for index, (step, key, answer, line) in enumerate(failing):
        case = f"vk-step{step}-{index:02d}"
        answers = dict(good)
        answers[key] = answer
        ok, log, requests = vk_post(case, answers)
        checker.check(case, not ok, "reported success")
        has(case, log, "[VKontakte] " + line)
        has(case, log, step_lines[step])
        checker.check(case, targets(requests) == whole[:step], f"requests {targets(requests)}")
        later = [step_lines[s] for s in range(1, 5) if s != step]
        checker.check(case, not any(other in log for other in later), "another step's line")
    # Step 4 answered with 200 counts whatever the answer says.
    answers = dict(good)
    answers[s4] = (200, b'{"error":{"error_code":214,"error_msg":"Access to adding post denied"}}')
    ok, _, requests = vk_post("vk-step4-any-answer", answers)
    checker.check("vk-step4-any-answer", ok and len(requests) == 4, "post failed")

    # Upload results converted to text: numbers and booleans as printed.
    for case, body, expected in (("vk-upload-text-values", b'{"server":"s1","photo":"p","hash":"h"}', step3("s1", "p", "h")),
                                 ("vk-upload-bool-real", b'{"server":true,"photo":1.5,"hash":0}', step3("true", "1.5", "0"))):
        answers = dict(good)
        answers[s2] = (200, body)
        ok, _, requests = vk_post(case, answers)
        checker.check(case, ok and len(requests) == 4 and requests[2]["target"] == expected,
                      f"save target {requests[2]['target'] if len(requests) > 2 else None}")

    # A message the module cannot encode for lack of storage is not sent empty.
    big = os.path.join(args.work, "big-message.txt")
    with open(big, "w") as f:
        f.write("!" * 400000)
    ok, log, requests = vk_post("vk-message-out-of-memory", good, message="file:" + big, alloc_limit=1000000)
    checker.check("vk-message-out-of-memory", not ok, "reported success")
    checker.check("vk-message-out-of-memory", targets(requests) == whole[:3], f"requests {targets(requests)}")
    has("vk-message-out-of-memory", log, "[VKontakte] VK_wall_post: out of memory for the message\n")
    has("vk-message-out-of-memory", log, step_lines[4])

    # ---- VKontakte: token check ----
    check_target = f"/method/account.getAppPermissions?owner_id={USER}&access_token={TOKEN}"
    check_key = ("vk", "/method/account.getAppPermissions")
    for case, answer, expect_ok, line in (
            ("vk-check", (200, b'{"response":8196}'), True, None),
            ("vk-check-zero", (200, b'{"response":0}'), True, None),
            ("vk-check-false", (200, b'{"response":false}'), True, None),
            ("vk-check-error", (200, b'{"error":{"error_code":5}}'), False, "JSON response is NULL"),
            ("vk-check-null-member", (200, b'{"response":null}'), False, "JSON response is NULL"),
            ("vk-check-null", (200, b"null"), False, "JSON response is NULL"),
            ("vk-check-array", (200, b'[{"response":1}]'), False, "JSON response is NULL"),
            ("vk-check-empty", (200, b""), False, "JSON parse failed"),
            ("vk-check-deep", (200, deep), False, "JSON parse failed"),
            ("vk-check-404", (404, b'{"response":1}'), False, "SendGetRequest failed"),
            ("vk-check-hangup", "hangup", False, "SendGetRequest failed")):
        ok, log, requests = run(case, ["vk-check", TOKEN, USER], {check_key: answer})
        checker.check(case, ok == expect_ok, f"result {ok}")
        checker.check(case, targets(requests) == [("vk", "GET", check_target)], f"requests {targets(requests)}")
        has(case, log, f"[VKontakte] VKontakteCheckToken: len={len(TOKEN)} user='{USER}'\n")
        if line:
            has(case, log, f"[VKontakte] VKontakteCheckToken: {line}\n")
        if answer != "hangup" and answer[0] == 200:
            has(case, log, f"[VKontakte] RESPONSE='{answer[1].decode()[:1000]}")

    # ---- VKontakte with an API version, against answers of today's shapes ----
    versioned_ini = default_ini + "VKontakteApiVersion=5.199\r\n"
    photo_value = '[{"photo":"a+b/c&d=e","sizes":[],"kid":"k1"}]'

    def api_error(code, message):
        return (200, json_bytes({"error": {"error_code": code, "error_msg": message,
                                           "request_params": [{"key": "method", "value": "x"}]}}))

    def today(result):
        """An API method as today's service answers it: a version is required,
        then the token must be the one issued."""
        def answer(target):
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query, keep_blank_values=True)
            if "v" not in query:
                return api_error(8, "Invalid request: v is required")
            if query.get("access_token") != [TOKEN]:
                return api_error(5, "User authorization failed: invalid access_token (4).")
            return result(query) if callable(result) else result
        return answer

    def saved_photo(photo):
        def result(query):
            # The upload results must arrive as the upload server gave them.
            if query.get("photo") != [photo_value] or query.get("server") != ["852232"]:
                return api_error(100, "One of the parameters specified was missing or invalid: photo is undefined")
            return (200, json_bytes({"response": [photo]}))
        return result

    today_answers = {
        s1: today((200, json_bytes({"response": {"album_id": -14, "upload_url": upload_base + upload_path,
                                                 "user_id": 42}}))),
        s2: (200, json_bytes({"server": 852232, "photo": photo_value, "hash": "h1"})),
        s3: today(saved_photo({"album_id": -14, "date": 1700000000, "id": 457239017, "owner_id": 42, "sizes": []})),
        s4: today((200, b'{"response":{"post_id":7}}')),
    }
    encoded_photo = urllib.parse.quote(photo_value, safe="-._~")
    today_whole = [("vk", "GET", step1 + "&v=5.199"), ("upload", "POST", upload_path),
                   ("vk", "GET", step3("852232", encoded_photo, "h1") + "&v=5.199"),
                   ("vk", "GET", step4(attachment="photo42_457239017") + "&v=5.199")]
    ok, log, requests = vk_post("vk5-post", today_answers, ini=versioned_ini)
    checker.check("vk5-post", ok, "post failed")
    checker.check("vk5-post", targets(requests) == today_whole, f"requests {targets(requests)}")
    checker.check("vk5-post", len(requests) > 1 and requests[1]["body"] == file_part(b"photo", pattern(5000)) + CLOSING,
                  "upload body differs")
    has("vk5-post", log, "[VKontakte] Sharelet.ini: VKontakteApiVersion=5.199\n")

    # The photo id from step 3 in its shapes.
    for case, photo, expected in (
            ("vk5-group-owner", {"id": 5, "owner_id": -77}, "photo-77_5"),
            ("vk5-text-id", {"id": "photo42_9"}, "photo42_9"),
            ("vk5-id-without-owner", {"id": 5}, None),
            ("vk5-text-owner", {"id": 5, "owner_id": "42"}, None),
            ("vk5-real-id", {"id": 5.5, "owner_id": 42}, None)):
        answers = dict(today_answers)
        answers[s3] = today(saved_photo(photo))
        ok, log, requests = vk_post(case, answers, ini=versioned_ini)
        if expected:
            checker.check(case, ok and len(requests) == 4 and f"&attachments={expected}&v=5.199" in requests[3]["target"],
                          f"requests {targets(requests)}")
        else:
            checker.check(case, not ok and len(requests) == 3, f"requests {targets(requests)}")
            has(case, log, "[VKontakte] JSON parse no strid 3\n")
            has(case, log, step_lines[3])

    # Without a version today's service refuses the first call (error 8): the
    # old words, and the requests of old byte for byte.
    ok, log, requests = vk_post("vk-old-against-today", today_answers)
    checker.check("vk-old-against-today", not ok and targets(requests) == whole[:1], f"requests {targets(requests)}")
    has("vk-old-against-today", log, "[VKontakte] JSON parse no reponse\n")
    checker.check("vk-old-against-today", "API error" not in log, "error line without a version")
    for case, ini, note in (("vk-empty-version", default_ini + "VKontakteApiVersion=\r\n", None),
                            ("vk-bad-version", default_ini + "VKontakteApiVersion=5.199&x=1\r\n",
                             "[VKontakte] Sharelet.ini: VKontakteApiVersion '5.199&x=1' is ignored")):
        ok, log, requests = vk_post(case, good, ini=ini)
        checker.check(case, ok and targets(requests) == whole, f"requests {targets(requests)}")
        if note:
            has(case, log, note)

    # An error object fails the step that got it, with its code and text.
    bad_token = "BADTOKEN0123456789abcdef"
    ok, log, requests = run("vk5-bad-token", ["vk-post", "100", bad_token, USER, "Hi"], today_answers, ini=versioned_ini)
    checker.check("vk5-bad-token", not ok and len(requests) == 1, f"requests {targets(requests)}")
    checker.check("vk5-bad-token", bad_token not in log, "the token reached the log")
    has("vk5-bad-token", log, "[VKontakte] VK_getOwnerPhotoUploadServer: API error 5: User authorization failed: "
                              "invalid access_token (4).\n")
    has("vk5-bad-token", log, step_lines[1])
    for step, key, answer, line in (
            (2, s2, (200, json_bytes({"error": {"error_code": 1, "error_msg": "Unknown error"}})),
             "VK_postPhoto: API error 1: Unknown error"),
            (3, s3, today(api_error(100, "photos_list is invalid")), "VK_saveWallPhoto: API error 100: photos_list is invalid"),
            (4, s4, today(api_error(214, "Access to adding post denied")),
             "VK_wall_post: API error 214: Access to adding post denied")):
        case = f"vk5-step{step}-error"
        answers = dict(today_answers)
        answers[key] = answer
        ok, log, requests = vk_post(case, answers, ini=versioned_ini)
        checker.check(case, not ok and targets(requests) == today_whole[:step], f"requests {targets(requests)}")
        has(case, log, f"[VKontakte] {line}\n")
        has(case, log, step_lines[step])
    # A wall post answered 200 with something that is not JSON still counts.
    answers = dict(today_answers)
    answers[s4] = (200, b"<html>ok</html>")
    ok, _, requests = vk_post("vk5-step4-not-json", answers, ini=versioned_ini)
    checker.check("vk5-step4-not-json", ok and len(requests) == 4, "post failed")

    for case, token, ini, expect_ok, line in (
            ("vk5-check", TOKEN, versioned_ini, True, None),
            ("vk5-check-bad-token", bad_token, versioned_ini, False,
             "VKontakteCheckToken: API error 5: User authorization failed: invalid access_token (4)."),
            ("vk-check-old-against-today", TOKEN, default_ini, False, "VKontakteCheckToken: JSON response is NULL")):
        ok, log, requests = run(case, ["vk-check", token, USER], {check_key: today((200, b'{"response":8196}'))},
                                ini=ini)
        expected_target = f"/method/account.getAppPermissions?owner_id={USER}&access_token={token}"
        if ini == versioned_ini:
            expected_target += "&v=5.199"
        checker.check(case, ok == expect_ok, f"result {ok}")
        checker.check(case, targets(requests) == [("vk", "GET", expected_target)], f"requests {targets(requests)}")
        checker.check(case, bad_token not in log, "the token reached the log")
        if line:
            has(case, log, f"[VKontakte] {line}\n")

    for server in (fb, vk, upload, plain_upload):
        server.shutdown()
    for failure in checker.failures:
        print("FAIL", failure)
    print(f"{count[0]} cases, {len(checker.failures)} failures")
    return 1 if checker.failures else 0


if __name__ == "__main__":
    sys.exit(main())
