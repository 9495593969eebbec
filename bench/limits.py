#!/usr/bin/python3
"""Measures what hostile local clients and files can take from the real programs, the first
three against their bound:

    bench/limits.py connections [BIN]   5,000 idle connections to a companion limited to 1,024
                                        descriptors, while another client asks for "/api/state"
    bench/limits.py nesting [BIN]       a photo folder nested 20,000 levels deep
    bench/limits.py thumbnails [BIN]    40 thumbnails asked at once of small PNGs of 64 MP each
    bench/limits.py ledger [BIN]        review stages of ombriel-service holding 40,000 operations

BIN is the folder of a Release build's programs (default build-bench/bin). Pin the run with
taskset: every process it starts inherits the cores. The ledger's evidence is drawn from a fixture
with python3-pil (hence Debian's python3), from OMBRIEL_SHARED (default ../shared). Temporary
folders are removed and every program started is ended, also when a step fails.
"""
import base64
import concurrent.futures
import hashlib
import http.client
import io
import json
import os
import re
import resource
import secrets
import select
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

BIN = sys.argv[2] if len(sys.argv) > 2 else "build-bench/bin"


def memory_of(pid):
    """(resident, peak resident) of `pid` in MiB."""
    with open(f"/proc/{pid}/status") as status:
        fields = dict(line.split(":", 1) for line in status)
    return (int(fields["VmRSS"].split()[0]) / 1024, int(fields["VmHWM"].split()[0]) / 1024)


class Program:
    """A program of the build started for one measurement, ended when the `with` ends. `limit`
    sets its open-file limit; the first line printed that matches `address` is kept."""

    def __init__(self, name, args, address, limit=None):
        command = [os.path.join(BIN, name)] + args
        if limit:
            command = ["sh", "-c", f'ulimit -n {limit} && exec "$@"', "sh"] + command
        self.errors = tempfile.TemporaryFile("w+")
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=self.errors,
                                        text=True)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            found = re.search(address, line)
            if found:
                self.address = found.group(0)
                return
            if not line and self.process.poll() is not None:
                break
        self.process.kill()
        self.errors.seek(0)
        raise RuntimeError(f"{name} printed no address: {self.errors.read()}")

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.process.kill()
        self.process.wait()

    @property
    def pid(self):
        return self.process.pid


class Companion(Program):
    def __init__(self, workspace, limit=None):
        super().__init__("ombriel", ["--port", "0", "--workspace", workspace, "--no-browser"],
                         r"http://127\.0\.0\.1:\d+/#\S+", limit)
        self.port = int(re.search(r":(\d+)/", self.address).group(1))
        self.token = self.address.split("#", 1)[1]

    def request(self, method, target, body=None, timeout=600):
        """(status, parsed JSON or raw bytes) of one request with the session's headers."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        headers = {"X-Ombriel-Session": self.token}
        if body is not None:
            headers.update({"Origin": f"http://127.0.0.1:{self.port}",
                            "Content-Type": "application/json"})
            body = json.dumps(body)
        connection.request(method, target, body, headers)
        answer = connection.getresponse()
        data = answer.read()
        connection.close()
        if answer.getheader("Content-Type", "").startswith("application/json"):
            data = json.loads(data)
        return answer.status, data


def connections():
    idle_count = 5000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, idle_count + 200)), hard))
    with tempfile.TemporaryDirectory() as temp, \
            Companion(os.path.join(temp, "workspace"), limit=1024) as companion:
        idle = []
        started = time.monotonic()
        for _ in range(idle_count):
            client = socket.socket()
            client.setblocking(False)
            client.connect_ex(("127.0.0.1", companion.port))
            idle.append(client)
        # Connected once writable; those the backlog could not take yet keep trying.
        pending = {client.fileno(): client for client in idle}
        waiting = select.poll()
        for fd in pending:
            waiting.register(fd, select.POLLOUT)
        deadline = time.monotonic() + 5
        while pending and time.monotonic() < deadline:
            for fd, _ in waiting.poll(200):
                waiting.unregister(fd)
                del pending[fd]
        opened = time.monotonic() - started
        descriptors = len(os.listdir(f"/proc/{companion.pid}/fd"))
        # Across the head deadline (10 s), when the idle ones are answered and closed.
        times, statuses = [], []
        for _ in range(20):
            begun = time.monotonic()
            status, _ = companion.request("GET", "/api/state", timeout=30)
            times.append((time.monotonic() - begun) * 1000)
            statuses.append(status)
            time.sleep(0.75)
        alive = companion.process.poll() is None
        resident, _ = memory_of(companion.pid)
        for client in idle:
            client.close()
        print(f"{idle_count - len(pending)} of {idle_count} idle connections open after "
              f"{opened:.1f} s; the companion holds {descriptors} descriptors of 1,024")
        print(f"another client's GET /api/state, 20 times in 15 s: statuses {sorted(set(statuses))}, "
              f"median {sorted(times)[len(times) // 2]:.1f} ms, slowest {max(times):.1f} ms")
        print(f"companion still running: {alive}; resident {resident:.0f} MiB")
        print("holds" if alive and statuses == [200] * len(statuses) else "DOES NOT HOLD")


def nesting():
    levels = 20000
    with tempfile.TemporaryDirectory() as temp:
        shoot = os.path.join(temp, "shoot")
        os.mkdir(shoot)
        folder = os.open(shoot, os.O_RDONLY | os.O_DIRECTORY)
        for _ in range(levels):
            os.mkdir("d", dir_fd=folder)
            deeper = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=folder)
            os.close(folder)
            folder = deeper
        os.close(folder)
        try:
            with Companion(os.path.join(temp, "workspace")) as companion:
                begun = time.monotonic()
                status, answer = companion.request("POST", "/api/folder", {"path": shoot})
                took = time.monotonic() - begun
                alive = companion.process.poll() is None
                state, _ = companion.request("GET", "/api/state")
            message = answer.get("error", "") if isinstance(answer, dict) else answer[:200]
            print(f"{levels} levels: {status} after {took:.2f} s: {message}")
            print(f"companion still running: {alive}; GET /api/state {state}")
            clear = status == 400 and "nested more than" in message
            print("holds" if clear and alive and state == 200 else "DOES NOT HOLD")
        finally:
            # Deeper than Python's recursive removal goes; rm walks it iteratively.
            subprocess.run(["rm", "-rf", shoot], check=True)


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(
        ">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def flat_png(width, height, rgb, note):
    """A PNG of one colour: a few hundred KB on disk, width * height * 3 bytes decoded."""
    row = b"\x00" + bytes(rgb) * width
    packer = zlib.compressobj(9)
    pixels = b"".join(packer.compress(row) for _ in range(height)) + packer.flush()
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", pixels) +
            png_chunk(b"tEXt", b"Comment\x00" + note.encode()) + png_chunk(b"IEND", b""))


def thumbnails():
    count, side = 40, 8000
    with tempfile.TemporaryDirectory() as temp:
        shoot = os.path.join(temp, "shoot")
        os.mkdir(shoot)
        first = flat_png(side, side, (90, 120, 150), "0")
        for index in range(count):
            # Same pixels, different bytes: each file is a photo of its own.
            data = first[:-12] + png_chunk(b"tEXt", f"Copy\x00{index}".encode()) + first[-12:]
            with open(os.path.join(shoot, f"large_{index:02}.png"), "wb") as out:
                out.write(data)
        print(f"{count} PNGs of {side} x {side} ({side * side / 1e6:.0f} MP), "
              f"{len(first) / 1024:.0f} KiB each on disk")
        with Companion(os.path.join(temp, "workspace")) as companion:
            # The scan starts the companion's own thumbnail workers too; the peak covers them.
            status, library = companion.request("POST", "/api/folder", {"path": shoot})
            assert status == 200, library
            _, page = companion.request("GET", f"/api/photos?library={library['id']}&limit=200")
            ids = [photo["id"] for photo in page["photos"]]
            begun = time.monotonic()
            with concurrent.futures.ThreadPoolExecutor(count) as pool:
                answers = list(pool.map(
                    lambda id: companion.request("GET", f"/api/photo/{id}/thumbnail"), ids))
            took = time.monotonic() - begun
            _, peak = memory_of(companion.pid)
            statuses = sorted(set(status for status, _ in answers))
            print(f"{len(ids)} thumbnails asked at once: statuses {statuses}, all in {took:.1f} s")
            print(f"companion resident: peak {peak:.0f} MiB (bound 1,024 MiB)")
            print("holds" if peak < 1024 and statuses == [200] else "DOES NOT HOLD")


def evidence():
    """A realistic "first" stage's images: an overview and two crops, as the companion sends."""
    from PIL import Image, ImageFilter
    source = os.path.join(os.environ.get("OMBRIEL_SHARED", "../shared"), "fixtures", "photos",
                          "hopper.jpg")
    picture = Image.open(source).convert("RGB")
    overview = picture.resize((1600, 1600 * picture.height // picture.width))
    images = []
    for kind, image in [("overview", overview),
                        ("crop", picture.crop((0, 0, 480, 480)).resize((480, 480))),
                        ("crop", picture.filter(ImageFilter.DETAIL).resize((480, 480)))]:
        out = io.BytesIO()
        image.save(out, "JPEG", quality=90)
        images.append({"kind": kind, "mime_type": "image/jpeg",
                       "data": base64.b64encode(out.getvalue()).decode()})
    return images


def ledger():
    operations = 40000
    token = secrets.token_urlsafe(32)
    email = "photographer@localhost"
    images = evidence()

    def stage(service, operation):
        connection = http.client.HTTPConnection("127.0.0.1", service.port, timeout=600)
        body = json.dumps({"operation_id": operation, "stage": "first", "images": images})
        begun = time.monotonic()
        connection.request("POST", "/api/companion/review", body,
                           {"Authorization": f"Bearer {token}",
                            "Content-Type": "application/json"})
        answer = connection.getresponse()
        reply = json.loads(answer.read())
        connection.close()
        assert answer.status == 200, reply
        return time.monotonic() - begun

    with tempfile.TemporaryDirectory() as temp:
        state = os.path.join(temp, "service.json")
        books = {"pricing_version": 2,
                 "accounts": [{"email": email, "plan": "local", "plan_name": "Local reference",
                               "balance_credit_units": 10 ** 9}],
                 "tokens": {hashlib.sha256(token.encode()).hexdigest(): email},
                 "operations": {}}
        with open(state, "w") as out:
            json.dump(books, out)

        def start():
            service = Program("ombriel-service", ["--port", "0", "--state", state],
                              r"http://127\.0\.0\.1:\d+")
            service.port = int(service.address.rsplit(":", 1)[1])
            return service

        # One real operation as the service records it, copied to fill the books.
        with start() as service:
            alone = [stage(service, secrets.token_hex(16)) for _ in range(5)]
        with open(state) as saved:
            books = json.load(saved)
        record = next(iter(books["operations"].values()))
        now = int(time.time())
        books["operations"] = {secrets.token_hex(16): dict(record, updated=now - i)
                               for i in range(operations)}
        with open(state, "w") as out:
            json.dump(books, out)
        size = os.path.getsize(state) / 2 ** 20

        with start() as service:
            loaded, _ = memory_of(service.pid)
            sequential = [stage(service, secrets.token_hex(16)) for _ in range(5)]
            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                begun = time.monotonic()
                together = list(pool.map(lambda _: stage(service, secrets.token_hex(16)),
                                         range(4)))
                four = time.monotonic() - begun
            _, peak = memory_of(service.pid)
        print(f"empty books: a stage takes {median(alone) * 1000:.0f} ms (median of 5)")
        print(f"{operations} operations, a {size:.0f} MiB state file: resident {loaded:.0f} MiB "
              f"after loading")
        print(f"  one stage at a time: {median(sequential) * 1000:.0f} ms (median of 5)")
        print(f"  four stages at once: {four * 1000:.0f} ms for all four, slowest "
              f"{max(together) * 1000:.0f} ms; peak resident since start {peak:.0f} MiB")


def median(values):
    return sorted(values)[len(values) // 2]


if __name__ == "__main__":
    measures = {"connections": connections, "nesting": nesting, "thumbnails": thumbnails,
                "ledger": ledger}
    if len(sys.argv) < 2 or sys.argv[1] not in measures:
        sys.exit(__doc__)
    measures[sys.argv[1]]()
