#!/usr/bin/env python3
"""Requests of the HTTP client on the wire.

Starts local servers on 127.0.0.1 (plain HTTP, HTTPS with a certificate of a
test CA made here and trusted only inside the test Wine prefix, and HTTPS with
a certificate of a CA nobody trusts), runs the test client once per case and
checks what the server received, the client's result and response, and the
module log it wrote ("Sharelet.txt"), which must never hold the token.
"""
import argparse
import http.server
import os
import shlex
import shutil
import socket
import ssl
import subprocess
import sys
import threading

TOKEN = "TOKENSECRET0123456789abcdefXYZ"
BOUNDARY = b"AbA8BEEAz0184B2237E14"
CONTENT_TYPE = "multipart/form-data; boundary=AbA8BEEAz0184B2237E14"
CLIENT_TIMEOUT = 120

# The worked example of a form: text field "message" = Hi, file field "source".
EXAMPLE_BODY = (
    b"--AbA8BEEAz0184B2237E14\r\nContent-Disposition: form-data; name=\"message\"\r\n\r\nHi\r\n"
    b"--AbA8BEEAz0184B2237E14\r\nContent-Disposition: form-data; name=\"source\"; filename=\"photo.jpg\"\r\n"
    b"Content-Type: image/jpeg\r\n\r\nABC\r\n--AbA8BEEAz0184B2237E14--\r\n\r\n"
)
BIG_BODY = b"".join(b"%05d;" % i for i in range(2400))  # 14400 bytes: several reads
ZERO_BODY = b"abc\x00def"
OK_BODY = b'{"ok":true}'


def pattern(count):
    return bytes((i * 7 + 3) & 0xFF for i in range(count))


def text_part(name, value):
    return (b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"" + name + b"\"\r\n\r\n" + value
            + b"\r\n")


def file_part(name, file_name, content_type, data):
    return (b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"" + name + b"\"; filename=\""
            + file_name + b"\"\r\nContent-Type: " + content_type + b"\r\n\r\n" + data + b"\r\n")


CLOSING = b"--" + BOUNDARY + b"--\r\n\r\n"
FORM_BODIES = {
    "example": EXAMPLE_BODY,
    "none": CLOSING,
    "emptyvalue": text_part(b"message", b"") + CLOSING,
    "binary": file_part(b"photo", b"photo.jpg", b"image/jpeg", pattern(20000)) + CLOSING,
    "mixed": text_part(b"message", b"Hello, world")
    + file_part(b"source", b"photo.jpg", b"image/jpeg", pattern(5000))
    + file_part(b"empty", b"empty.bin", b"application/octet-stream", b"")
    + CLOSING,
}
assert len(EXAMPLE_BODY) == 235 and len(FORM_BODIES["emptyvalue"]) == 77 + 29 and len(CLOSING) == 29


class Recorder:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []

    def add(self, request):
        with self.lock:
            self.requests.append(request)

    def take(self):
        with self.lock:
            taken, self.requests = self.requests, []
        return taken


RECORDER = Recorder()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding"):
            return b"<chunked request body>"
        length = self.headers.get("Content-Length")
        return self.rfile.read(int(length)) if length else b""

    def reply(self, status, body, chunks=None):
        self.send_response(status)
        if chunks is not None:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for chunk in chunks:
                self.wfile.write(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
            return
        if status in (204, 304):
            self.end_headers()
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def serve(self):
        body = self.read_body()
        RECORDER.add({
            "requestline": self.requestline,
            "headers": [(k, v) for k, v in self.headers.items()],
            "body": body,
            "tls": isinstance(self.connection, ssl.SSLSocket),
        })
        path = self.path.split("?", 1)[0]
        if path.startswith("/status/"):
            self.reply(int(path[len("/status/"):]), b"status page")
        elif path == "/redirect":
            self.send_response(302)
            self.send_header("Location", "/ok")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path == "/hangup":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif path == "/big":
            self.reply(200, BIG_BODY)
        elif path == "/chunked":
            self.reply(200, None, chunks=[BIG_BODY[:5000], BIG_BODY[5000:9000], BIG_BODY[9000:]])
        elif path == "/zero":
            self.reply(200, ZERO_BODY)
        elif path == "/empty":
            self.reply(200, b"")
        else:
            self.reply(200, OK_BODY)

    do_GET = serve
    do_POST = serve


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Cases that make the client fail on purpose leave half-served
        # connections behind; what counts is checked on the client's side.
        pass


def start_server(context=None):
    server = Server(("127.0.0.1", 0), Handler)
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def make_certificates(openssl, work):
    """A trusted CA with a server certificate, and an untrusted CA with one."""
    def run(*args):
        subprocess.run([openssl, *args], cwd=work, check=True, capture_output=True, timeout=60)

    with open(os.path.join(work, "server.ext"), "w") as ext:
        ext.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                  "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,DNS:127.0.0.1,IP:127.0.0.1\n")
    for ca in ("trusted", "untrusted"):
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{ca}-ca.key", "-out", f"{ca}-ca.pem",
            "-days", "2", "-subj", f"/CN=Ashveil {ca} test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{ca}-server.key", "-out", f"{ca}-server.csr",
            "-subj", "/CN=127.0.0.1")
        run("x509", "-req", "-in", f"{ca}-server.csr", "-CA", f"{ca}-ca.pem", "-CAkey", f"{ca}-ca.key",
            "-CAcreateserial", "-out", f"{ca}-server.pem", "-days", "2", "-extfile", "server.ext")
    run("x509", "-in", "trusted-ca.pem", "-outform", "der", "-out", "trusted-ca.der")
    # The CA keys are not needed once the server certificates are signed.
    for ca in ("trusted", "untrusted"):
        os.remove(os.path.join(work, f"{ca}-ca.key"))


def tls_context(work, ca):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(work, f"{ca}-server.pem"), os.path.join(work, f"{ca}-server.key"))
    return context


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Checker:
    def __init__(self):
        self.failures = []

    def check(self, case, condition, message):
        if not condition:
            self.failures.append(f"{case}: {message}")


def with_trusted_ca(runner, ca_store, openssl, work, body):
    """Makes the test CA and its certificates in work, trusts the CA inside the
    Wine prefix only while body() runs, and removes it again. body()'s result,
    or 1 when the CA could not be added or removed."""
    make_certificates(openssl, work)

    def store(action):
        return subprocess.run(runner + [ca_store, action, "trusted-ca.der"], cwd=work, capture_output=True,
                              timeout=CLIENT_TIMEOUT)

    added = store("add")
    if added.returncode != 0:
        print("cannot trust the test CA:", added.stderr.decode(errors="replace"))
        return 1
    try:
        result = body()
    finally:
        removed = store("remove")
    if removed.returncode != 0:
        print("the test CA is still trusted in the Wine prefix:", removed.stderr.decode(errors="replace"))
        return 1
    return result


def wire_main(run_cases):
    """The wire tests' shared start: arguments, a fresh scratch folder, the
    test CA trusted while run_cases(args, runner) runs."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--runner", default="")
    parser.add_argument("--client", required=True)
    parser.add_argument("--ca-store", required=True)
    parser.add_argument("--openssl", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    runner = shlex.split(args.runner) if args.runner else []

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    return with_trusted_ca(runner, args.ca_store, args.openssl, args.work, lambda: run_cases(args, runner))


def main():
    return wire_main(run_cases)


def run_cases(args, runner):
    plain = start_server()
    trusted = start_server(tls_context(args.work, "trusted"))
    untrusted = start_server(tls_context(args.work, "untrusted"))
    http_base = f"http://127.0.0.1:{plain.server_address[1]}"
    https_base = f"https://127.0.0.1:{trusted.server_address[1]}"
    untrusted_base = f"https://127.0.0.1:{untrusted.server_address[1]}"
    checker = Checker()
    count = [0]
    last_folder = [None]

    def run(case, mode, url, form=None, fail=None):
        count[0] += 1
        folder = os.path.join(args.work, f"case{count[0]:02d}-{case}")
        os.makedirs(folder)
        last_folder[0] = folder
        RECORDER.take()
        command = runner + [args.client] + (["--fail", fail] if fail else []) + [mode, url] + ([form] if form else [])
        done = subprocess.run(command, cwd=folder, capture_output=True, timeout=CLIENT_TIMEOUT)
        raw_log = read_file(os.path.join(folder, "Sharelet.txt"))
        response = read_file(os.path.join(folder, "response.bin"))
        handles = read_file(os.path.join(folder, "handles.txt")).decode().split()
        checker.check(case, len(handles) == 2 and handles[0][len("opened="):] == handles[1][len("closed="):],
                      f"handles not all closed: {handles}")
        log = raw_log.decode("latin-1")
        checker.check(case, done.returncode in (0, 1), f"client failed to run: {done.stderr!r}")
        checker.check(case, TOKEN not in log, "the token reached the log")
        checker.check(case, "\n" not in log.replace("\r\n", ""), "log line ends are not CR LF")
        checker.check(case, log.count(" done ret=") == 1, "not exactly one 'done' line")
        verb = "POST" if mode.startswith("post") else "GET"
        checker.check(case, log.endswith(f"[VKontakte] SendRequestInternal: {verb} done ret="
                                          f"{1 if done.returncode == 0 else 0}\r\n"), "last line is not the done line")
        return done.returncode == 0, response, log.replace("\r\n", "\n"), RECORDER.take()

    def header(request, name):
        values = [v for k, v in request["headers"] if k.lower() == name.lower()]
        return values[0] if len(values) == 1 else (None if not values else values)

    def check_common_headers(case, request, host):
        checker.check(case, header(request, "Host") == host, f"Host: {header(request, 'Host')}")
        checker.check(case, header(request, "User-Agent") == "MyWinHttpClient",
                      f"User-Agent: {header(request, 'User-Agent')}")
        checker.check(case, header(request, "Pragma") == "no-cache", f"Pragma: {header(request, 'Pragma')}")
        checker.check(case, header(request, "Cache-Control") == "no-cache",
                      f"Cache-Control: {header(request, 'Cache-Control')}")

    def one_request(case, requests):
        checker.check(case, len(requests) == 1, f"server received {len(requests)} requests")
        return requests[0] if requests else {"requestline": "", "headers": [], "body": b"", "tls": None}

    # GET with the token in the query: exact request line, no body, no type.
    for case, base, host, tls in (("get", http_base, plain, False), ("https-get", https_base, trusted, True)):
        target = f"/me/permissions?access_token={TOKEN}"
        ok, response, log, requests = run(case, "get", base + target)
        request = one_request(case, requests)
        checker.check(case, ok, "request failed")
        checker.check(case, response == OK_BODY, f"response {response!r}")
        checker.check(case, request["requestline"] == f"GET {target} HTTP/1.1", request["requestline"])
        checker.check(case, request["tls"] == tls, "TLS use")
        check_common_headers(case, request, f"127.0.0.1:{host.server_address[1]}")
        checker.check(case, header(request, "Content-Type") is None, "GET carries a Content-Type")
        checker.check(case, header(request, "Content-Length") in (None, "0"), "GET declares a body")
        checker.check(case, request["body"] == b"", "GET sent a body")
        for line in ("[VKontakte] SendRequestInternal: WinHttpCrackUrl results: host='127.0.0.1'\n",
                     "[VKontakte] SendRequestInternal: FULL strRequest='/me/permissions?access_token='\n",
                     "[VKontakte] ReadServerResponse: Server returned:\n" + OK_BODY.decode() + "\n",
                     "[VKontakte] SendRequestInternal: GET done ret=1\n"):
            checker.check(case, line in log, f"log lacks {line!r}")

    # The upload-address request: the first 32 characters of its target.
    ok, _, log, requests = run("get-vk", "get",
                               f"{http_base}/method/photos.getWallUploadServer?owner_id=42&access_token={TOKEN}")
    checker.check("get-vk", ok and len(requests) == 1, "request failed")
    checker.check("get-vk", "FULL strRequest='/method/photos.getWallUploadServ'\n" in log, "target shown")

    # POST forms: exact body bytes, boundary header, length.
    for case, base, form in (("post-example", http_base, "example"), ("https-post-example", https_base, "example"),
                             ("post-no-fields", http_base, "none"), ("post-empty-value", http_base, "emptyvalue"),
                             ("post-binary", http_base, "binary"), ("post-mixed", http_base, "mixed")):
        target = f"/me/photos?access_token={TOKEN}"
        ok, response, log, requests = run(case, "post", base + target, form)
        request = one_request(case, requests)
        expected = FORM_BODIES[form]
        checker.check(case, ok, "request failed")
        checker.check(case, response == OK_BODY, f"response {response!r}")
        checker.check(case, request["requestline"] == f"POST {target} HTTP/1.1", request["requestline"])
        checker.check(case, request["body"] == expected,
                      f"body differs: {len(request['body'])} bytes, expected {len(expected)}")
        checker.check(case, header(request, "Content-Type") == CONTENT_TYPE,
                      f"Content-Type: {header(request, 'Content-Type')}")
        checker.check(case, header(request, "Content-Length") == str(len(expected)),
                      f"Content-Length: {header(request, 'Content-Length')}")
        checker.check(case, "FULL strRequest='/me/photos?access_token='\n" in log, "target shown")
        checker.check(case, "[VKontakte] SendRequestInternal: POST done ret=1\n" in log, "done line")

    # Statuses other than 200: failure, status logged, body not read; a
    # redirect is not followed, wherever it points.
    for status, path in ((201, "/status/201"), (204, "/status/204"), (302, "/status/302"),
                         (302, "/redirect"), (404, "/status/404"), (500, "/status/500")):
        case = f"status-{status}" + ("-redirect" if path == "/redirect" else "")
        ok, response, log, requests = run(case, "get", f"{http_base}{path}?access_token={TOKEN}")
        checker.check(case, not ok, "reported success")
        checker.check(case, response == b"", f"response {response!r}")
        checker.check(case, len(requests) == 1, f"server received {len(requests)} requests")
        checker.check(case, f"[VKontakte] SendRequestInternal: HTTP Request failed: HTTP STATUS={status}\n" in log,
                      "status line")
        checker.check(case, "Server returned" not in log, "body was read")

    # Bodies: empty, several reads, chunked, a zero byte inside.
    for case, path, expected, min_pieces in (("empty-body", "/empty", b"", 0), ("big-body", "/big", BIG_BODY, 4),
                                             ("chunked-body", "/chunked", BIG_BODY, 4),
                                             ("zero-byte", "/zero", b"abc", 1)):
        ok, response, log, _ = run(case, "get", http_base + path)
        checker.check(case, ok, "request failed")
        checker.check(case, response == expected, f"response {len(response)} bytes, expected {len(expected)}")
        pieces = log.count("[VKontakte] ReadServerResponse: Server returned:\n")
        checker.check(case, pieces >= min_pieces and (min_pieces > 0 or pieces == 0), f"{pieces} pieces logged")

    # Path and query of 16383 characters fit the path room; one more does not.
    ok, _, log, requests = run("longest-path", "get", http_base + "/" + "a" * 16382)
    checker.check("longest-path", ok, "request failed")
    checker.check("longest-path", len(requests) == 1 and requests[0]["requestline"] == f"GET /{'a' * 16382} HTTP/1.1",
                  "request line")
    for case, url in (("path-too-long", http_base + "/" + "a" * 16383),
                      ("host-too-long", "http://" + "h" * 300 + "/x"),
                      ("not-a-url", "not a url")):
        ok, response, log, requests = run(case, "get", url)
        checker.check(case, not ok and response == b"" and not requests, "request went out")
        checker.check(case, "[VKontakte] SendRequestInternal: WinHttpCrackUrl failed: GLE=" in log, "crack line")
        checker.check(case, "WinHttpCrackUrl results" not in log, "results line")

    # Bytes beyond ASCII in an address reach the server as their escapes.
    url = f"{http_base}/caf\xc3\xa9?q=\xd0".encode("latin-1")
    ok, _, _, requests = run("non-ascii-url", "get", "hex:" + url.hex())
    checker.check("non-ascii-url", ok and len(requests) == 1, "request failed")
    checker.check("non-ascii-url", requests and requests[0]["requestline"] == "GET /caf%C3%A9?q=%D0 HTTP/1.1",
                  requests and requests[0]["requestline"])

    # Nothing listening, and a certificate nobody trusts: the send fails.
    for case, url in (("refused", f"http://127.0.0.1:{closed_port()}/x?access_token={TOKEN}"),
                      ("untrusted-certificate", f"{untrusted_base}/me/permissions?access_token={TOKEN}")):
        ok, response, log, requests = run(case, "get", url)
        checker.check(case, not ok and response == b"", "reported success")
        checker.check(case, not requests, "the server received a request")
        checker.check(case, "[VKontakte] SendRequestInternal: WinHttpSendRequest failed: GLE=" in log, "send line")
    checker.check("untrusted-certificate", "GLE=12157" in log or "GLE=12175" in log, "not a certificate error")

    # A server that hangs up instead of answering.
    ok, response, log, _ = run("hang-up", "get", f"{http_base}/hangup")
    checker.check("hang-up", not ok and response == b"", "reported success")
    checker.check("hang-up", "[VKontakte] SendRequestInternal: WinHttpReceiveResponse failed: GLE=" in log, "line")

    # Each platform step failing in turn: its own line, then the common end.
    steps = [
        ("crack", "get", http_base, "SendRequestInternal: WinHttpCrackUrl failed: "),
        ("open", "get", http_base, "SendRequestInternal: Failed to open WinHTTP session: "),
        ("connect", "get", http_base, "SendRequestInternal: Failed to connect to server: "),
        ("open-request", "get", http_base, "SendRequestInternal: Failed to open request: "),
        ("timeouts", "get", http_base, "SendRequestInternal: WinHttpSetTimeouts failed: "),
        ("disable-redirects", "get", http_base, "SendRequestInternal: WinHttpSetOption failed: "),
        ("add-headers", "post", http_base, "VKontaktePicturePostFromMemory: WinHttpAddRequestHeaders failed: "),
        ("send", "post", http_base, "SendRequestInternal: WinHttpSendRequest failed: "),
        ("write", "post", http_base, "SendRequestInternal: WinHttpWriteData failed 1: "),
        ("receive", "get", https_base, "SendRequestInternal: WinHttpReceiveResponse failed: "),
        ("query-headers", "get", http_base, "SendRequestInternal: WinHttpQueryHeaders failed: "),
        ("data-available", "get", http_base, "ReadServerResponse: No data available from server? "),
        ("read", "get", http_base, "ReadServerResponse: Failed to read data from server: "),
    ]
    for step, mode, base, line in steps:
        case = f"failing-{step}"
        ok, response, log, _ = run(case, mode, f"{base}/me/photos?access_token={TOKEN}", "example", fail=step)
        checker.check(case, not ok and response == b"", "reported success")
        expected = f"[VKontakte] {line}GLE=12004\n"
        checker.check(case, log.count(expected) == 1, f"log lacks {expected!r}")
    # The security flags' outcome is not looked at.
    ok, response, _, requests = run("failing-security-flags", "get", f"{https_base}/x", fail="security-flags")
    checker.check("failing-security-flags", ok and response == OK_BODY and len(requests) == 1, "request failed")
    # HTTPS sessions ask for TLS 1.2 and 1.3; a system that refuses the set
    # gets 1.2 alone; a refusal of both leaves the system's choice. Plain HTTP
    # asks for nothing.
    for case, base, fail, expected in (("tls-asked", https_base, None, "0x2800\n"),
                                       ("tls13-refused", https_base, "tls13", "0x2800\n0x800\n"),
                                       ("tls-refused", https_base, "secure-protocols", "0x2800\n0x800\n"),
                                       ("tls-plain-http", http_base, None, "")):
        ok, response, _, requests = run(case, "get", f"{base}/x", fail=fail)
        protocols = read_file(os.path.join(last_folder[0], "protocols.txt")).decode()
        checker.check(case, ok and response == OK_BODY and len(requests) == 1, "request failed")
        checker.check(case, protocols == expected, f"protocols asked for: {protocols!r}")
    # A read failing after the first piece leaves that piece in the response.
    ok, response, log, _ = run("failing-second-read", "get", f"{http_base}/big", fail="second-read")
    checker.check("failing-second-read", not ok, "reported success")
    checker.check("failing-second-read", 0 < len(response) <= 4095 and BIG_BODY.startswith(response),
                  f"response of {len(response)} bytes")
    checker.check("failing-second-read",
                  "[VKontakte] ReadServerResponse: Failed to read data from server: GLE=12004\n" in log, "line")

    # A body that cannot be assembled is never sent.
    ok, response, log, requests = run("post-out-of-memory", "post-nomem", f"{http_base}/me/photos?access_token={TOKEN}",
                                      "example")
    checker.check("post-out-of-memory", not ok and response == b"", "reported success")
    checker.check("post-out-of-memory", not requests, "the server received a request")
    checker.check("post-out-of-memory",
                  "[VKontakte] SendRequestInternal: BuildMultipartBody failed: out of memory\n" in log, "body line")
    checker.check("post-out-of-memory", "WinHttpSendRequest" not in log, "send attempted")

    for server in (plain, trusted, untrusted):
        server.shutdown()
    for failure in checker.failures:
        print("FAIL", failure)
    print(f"{count[0]} cases, {len(checker.failures)} failures")
    return 1 if checker.failures else 0


if __name__ == "__main__":
    sys.exit(main())
