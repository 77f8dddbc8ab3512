"""A sound card's pace for the kyvpacedin and kyvpacedout devices of
alsa/kyv-asound.conf: their capture reads the pipe paced_capt.raw and their
playback writes the pipe paced_play.raw in KYV_ALSA_DIR. The pacer feeds the
one and drains the other at the device's rate, so the program blocks in its
reads and writes as it would on a card.

Each side keeps a device clock against the monotonic clock: what it moves is
due at rate * (time since start), so a late wake-up moves what it missed at
once instead of stretching the period (a loop sleeping a period per chunk
loses a fifth of the rate to its own overhead). What falls more than a
tenth of a second behind is given up, as a card gives up data nobody took.

The capture side writes chunks of the program's read size: the device's read
of a pipe takes what is there, and a partial read would give the program
silence for the rest and run its clock ahead. It holds the pipe open only
while the program reads it (a writer's open fails while there is no reader),
so a stream opened later gets no stale audio, and it keeps no more than two
chunks unread, as a card's ring. A chunk of several reads makes a device
that keeps real time but delivers in lumps, as a driver with long periods
does. The playback side keeps the pipe open for reading; the pipe holds one
page, so the program's writes stay within that much of what the pacer took,
and while the program has no stream open the device plays silence.

With a record file the playback side keeps what the device played, on the
device's own time line: the frames that came through the pipe, and silence
for the time it had none (no stream open, or nothing written in time). A
frame's offset in the file over the rate is the second it played at, counted
from the pacer's start.
"""
import errno
import fcntl
import os
import signal
import sys
import termios
import threading
import time

F_SETPIPE_SZ = 1031  # linux/fcntl.h
PIPE_DEFAULT_SIZE = 65536
BYTES_PER_FRAME = 2  # mono S16LE
TICK = 0.005  # seconds between the pacer's looks at the pipes
MAX_BEHIND = 0.1  # seconds of device time the pacer may catch up


class _Side:
    def __init__(self, name, rate, max_behind):
        self.name = name
        self.rate = rate
        self.max_behind = max_behind  # frames
        self.clock = 0  # frames of device time moved or given up
        self.data_frames = 0  # frames that really went through the pipe
        self.data_time = 0.0  # when the last of them did, since the start

    def moved(self, frames, elapsed):
        self.clock += frames
        self.data_frames += frames
        self.data_time = elapsed


class PacedPipes:
    """capt_rate, play_rate: the rates the program opens the devices at;
    capt_chunk_frames: the frames of one of its capture reads."""

    def __init__(self, directory, capt_rate, play_rate, capt_chunk_frames, record=None):
        self.capt_path = os.path.join(directory, "paced_capt.raw")
        self.play_path = os.path.join(directory, "paced_play.raw")
        for p in (self.capt_path, self.play_path):
            if os.path.lexists(p):
                os.remove(p)
            os.mkfifo(p, 0o600)
        self._capt_fd = None
        # Always a reader: the program's open for writing neither waits nor fails.
        self._play_fd = os.open(self.play_path, os.O_RDONLY | os.O_NONBLOCK)
        fcntl.fcntl(self._play_fd, F_SETPIPE_SZ, 4096)
        # At least two reads behind, or the capture could never catch up a chunk.
        self.capt = _Side("capture", capt_rate, max(int(capt_rate * MAX_BEHIND), 2 * capt_chunk_frames))
        self.play = _Side("playback", play_rate, int(play_rate * MAX_BEHIND))
        self._chunk = capt_chunk_frames
        self._silence = bytes(capt_chunk_frames * BYTES_PER_FRAME)
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._start = None
        self._thread = None
        self._record = open(record, "wb", buffering=0) if record else None

    def start(self):
        self._start = time.monotonic()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)
        for fd in (self._capt_fd, self._play_fd):
            if fd is not None:
                os.close(fd)
        if self._record is not None:
            self._record.close()

    def _run(self):
        n = 0
        while not self._stop.is_set():
            with self._lock:
                elapsed = time.monotonic() - self._start
                self._feed(self._due(self.capt, elapsed), elapsed)
                before = self.play.clock
                due = self._due(self.play, elapsed)
                self._played_silence(self.play.clock - before)
                self._drain(due, elapsed)
            n += 1
            wait = self._start + n * TICK - time.monotonic()
            if wait > 0:
                self._stop.wait(wait)
            else:
                n = int((time.monotonic() - self._start) / TICK)

    @staticmethod
    def _due(side, elapsed):
        target = int(side.rate * elapsed)
        side.clock = max(side.clock, target - side.max_behind)
        return target - side.clock

    def _feed(self, due, elapsed):
        side = self.capt
        if self._capt_fd is None:
            try:
                self._capt_fd = os.open(self.capt_path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as e:
                if e.errno != errno.ENXIO:
                    raise
                side.clock += due  # nobody reads: the device runs on
                return
            if 2 * len(self._silence) > PIPE_DEFAULT_SIZE:
                # room for the ring of two chunks, each written whole
                fcntl.fcntl(self._capt_fd, F_SETPIPE_SZ, 2 * len(self._silence))
        while due >= self._chunk:
            queued = int.from_bytes(fcntl.ioctl(self._capt_fd, termios.FIONREAD, b"\0\0\0\0"), "little")
            if queued + len(self._silence) > 2 * len(self._silence):
                return  # the ring is full until the program reads
            try:
                os.write(self._capt_fd, self._silence)
            except BrokenPipeError:
                os.close(self._capt_fd)
                self._capt_fd = None
                side.clock += due
                return
            except BlockingIOError:
                return
            side.moved(self._chunk, elapsed)
            due -= self._chunk

    def _drain(self, due, elapsed):
        side = self.play
        while due > 0:
            try:
                data = os.read(self._play_fd, due * BYTES_PER_FRAME)
            except BlockingIOError:
                return
            if not data:
                side.clock += due  # no writer: the device plays silence
                self._played_silence(due)
                return
            frames = len(data) // BYTES_PER_FRAME
            side.moved(frames, elapsed)
            if self._record is not None:
                self._record.write(data[:frames * BYTES_PER_FRAME])
            due -= frames

    def _played_silence(self, frames):
        if self._record is not None and frames > 0:
            self._record.write(bytes(frames * BYTES_PER_FRAME))

    def stats(self):
        """Per side: its rate, the frames that went through its pipe so far
        and when the last of them did (seconds since the start): the frames
        between two looks over the time between their last moves is the rate
        the data really went at, free of the chunks' steps."""
        with self._lock:
            return {s.name: {"nominal": s.rate, "data_frames": s.data_frames, "data_time": s.data_time}
                    for s in (self.capt, self.play)}


def main(argv):
    """The pacer as a process of its own, so that a test can stall the
    devices as a card stalls (SIGSTOP) and let them go on (SIGCONT):
        python3 kyv_pacer.py DIRECTORY CAPT_RATE PLAY_RATE CAPT_CHUNK_FRAMES [RECORD]
    Prints "ready" once the pipes exist and runs until SIGTERM or SIGINT."""
    directory, capt_rate, play_rate, chunk = argv[1], int(argv[2]), int(argv[3]), int(argv[4])
    record = argv[5] if len(argv) > 5 else None
    stop = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, stop)  # the pacer's thread inherits the mask
    pacer = PacedPipes(directory, capt_rate, play_rate, chunk, record).start()
    print("ready", flush=True)
    signal.sigwait(stop)
    pacer.stop()
    sys.exit(0)


if __name__ == "__main__":
    main(sys.argv)
