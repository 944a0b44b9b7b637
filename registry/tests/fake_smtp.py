"""A minimal SMTP receiver on 127.0.0.1 for tests: AUTH PLAIN, one or more
mails per connection, no TLS. It records what it was sent and nothing else."""

import base64
import queue
import socketserver
import threading


class _Handler(socketserver.StreamRequestHandler):
    def reply(self, line):
        self.wfile.write(line.encode() + b"\r\n")

    def handle(self):
        mail = {"auth": None, "from": None, "rcpt": [], "data": ""}
        self.reply("220 fake-smtp ready")
        while True:
            raw = self.rfile.readline()
            if not raw:
                return
            line = raw.decode(errors="replace").rstrip("\r\n")
            verb = line.split(" ", 1)[0].upper()
            if verb in ("EHLO", "HELO"):
                self.wfile.write(b"250-fake-smtp\r\n250 AUTH PLAIN\r\n")
            elif verb == "AUTH":
                parts = line.split(" ")
                token = parts[2] if len(parts) > 2 else None
                if token is None:
                    self.reply("334 ")
                    token = self.rfile.readline().decode().strip()
                _, user, password = base64.b64decode(token).decode().split("\0")
                mail["auth"] = (user, password)
                self.reply("235 ok")
            elif verb == "MAIL":
                mail["from"] = line.split(":", 1)[1].strip().split(" ")[0]
                self.reply("250 ok")
            elif verb == "RCPT":
                mail["rcpt"].append(line.split(":", 1)[1].strip())
                self.reply("250 ok")
            elif verb == "DATA":
                self.reply("354 go ahead")
                lines = []
                while True:
                    data_line = self.rfile.readline().decode(errors="replace")
                    if data_line in (".\r\n", ".\n", ""):
                        break
                    lines.append(data_line)
                mail["data"] = "".join(lines)
                self.server.mails.put(dict(mail))
                mail = {"auth": mail["auth"], "from": None, "rcpt": [], "data": ""}
                self.reply("250 queued")
            elif verb == "QUIT":
                self.reply("221 bye")
                return
            else:
                self.reply("250 ok")


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class FakeSmtpServer:
    def __enter__(self):
        self.server = _Server(("127.0.0.1", 0), _Handler)
        self.server.mails = queue.Queue()
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def next_mail(self, timeout=15):
        return self.server.mails.get(timeout=timeout)

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
