# An origin for the connections tests: /slow sends its body a hundred bytes every 100 ms for a long while (a
# download that stays open), /fast answers at once.
import http.server
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        slow = self.path.startswith("/slow")
        body = b"fast\n"
        self.send_response(200)
        self.send_header("Content-Length", str(100 * 3000 if slow else len(body)))
        self.end_headers()
        try:
            if not slow:
                self.wfile.write(body)
                return
            for _ in range(3000):
                self.wfile.write(b"x" * 100)
                self.wfile.flush()
                time.sleep(0.1)
        except OSError:
            pass

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
