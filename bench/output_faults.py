#!/usr/bin/env python3
"""The recorder against a parent that stops reading and against a file-size limit, run by
bench/output-faults.sh on a private sound server (PULSE_SERVER set) whose microphone runs on
the real-time clock, so a file as long as the recording's "durationSeconds" lost nothing.

  output_faults.py RECORDER OUT_DIR STALL_SECONDS PIPE_BYTES [FRONT_END]

Prints one tab-separated row per case:
  control: the same recording with a parent that reads all along, for what the
    recording loses anyway (at the start and at the stop).
  stalled reader: the recorder's standard output is a pipe of PIPE_BYTES that nobody reads
    for STALL_SECONDS; then the events are read again, "stop" is written and everything
    read to the end. Reports the file's length against "durationSeconds", the "error"
    events, and how many "level" events came at all.
  talvora-record suspended (with FRONT_END, a talvora-record that runs RECORDER): stopped
    as Ctrl-Z stops it, the front end only (the recorder has a process group of its
    own), its recorder's output pipe shrunk to PIPE_BYTES; SIGCONT after STALL_SECONDS,
    Enter two seconds later. Reports what the front end says the file holds.
  ulimit -f N (1000 and 20000 KiB), SIGXFSZ at its default as most parents leave it:
    recorded for up to 8 s (the 1000 KiB limit is reached after about 5 s). Reports the
    exit, the events, the file's size and length.
"""
import fcntl
import json
import os
import resource
import signal
import subprocess
import sys
import time

F_SETPIPE_SZ = 1031


def sound_seconds(path):
    """Frames / rate from the file's own header (soxi), or None when it does not open."""
    if not os.path.exists(path):
        return None
    try:
        frames = int(subprocess.run(["soxi", "-s", path], capture_output=True, text=True, check=True).stdout)
        rate = float(subprocess.run(["soxi", "-r", path], capture_output=True, text=True, check=True).stdout)
        return frames / rate
    except (subprocess.CalledProcessError, ValueError):
        return None


def exit_text(code):
    return f"status {code}" if code >= 0 else f"killed by {signal.Signals(-code).name}"


def events_of(text):
    events = []
    for line in text.splitlines():
        try:
            events.append(json.loads(line))
        except json.JSONDecodeError:
            events.append({"event": "unparsable", "line": line})
    return events


def read_available(fd, until_kind=None, timeout=15.0, until=None):
    """Reads lines from fd until an event of until_kind (for which until holds) or the end."""
    data = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        data += chunk
        if until_kind:
            for event in events_of(data.decode(errors="replace").rsplit("\n", 1)[0]):
                if event.get("event") == until_kind and (until is None or until(event)):
                    return data
    return data


def stop(process):
    """Writes "stop"; a recorder that has ended already has closed its input."""
    try:
        process.stdin.write(b"stop\n")
        process.stdin.flush()
    except BrokenPipeError:
        pass


def stalled_reader(recorder, out, stall, pipe_bytes, stalls=True):
    path = os.path.join(out, "stalled.wav" if stalls else "reading.wav")
    process = subprocess.Popen([recorder, path, "600", "false"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    fd = process.stdout.fileno()
    fcntl.fcntl(fd, F_SETPIPE_SZ, pipe_bytes)
    data = read_available(fd, "ready")
    if stalls:
        time.sleep(stall)  # not a byte read
    data += read_available(fd, "level", timeout=stall + 15, until=lambda e: e.get("elapsedSeconds", 0) > stall)
    stop(process)
    data += read_available(fd, timeout=30)
    code = process.wait(timeout=30)
    events = events_of(data.decode(errors="replace"))
    finished = [e for e in events if e.get("event") == "finished"]
    errors = [e.get("message") for e in events if e.get("event") == "error"]
    levels = [e for e in events if e.get("event") == "level"]
    after = [e for e in levels if e.get("elapsedSeconds", 0) > stall]
    duration = finished[0]["durationSeconds"] if finished else None
    seconds = sound_seconds(path)
    short = None if duration is None or seconds is None else duration - seconds
    print("\t".join([
        f"stalled reader {stall:g} s, pipe {pipe_bytes} B" if stalls else f"control: reading all along, {stall:g} s",
        exit_text(code),
        f"durationSeconds {duration:.3f}" if duration is not None else "no finished",
        f"file {seconds:.3f} s" if seconds is not None else "no playable file",
        f"short by {short:.3f} s" if short is not None else "-",
        f"errors {errors}",
        f"levels {len(levels)} ({len(after)} after the stall)",
    ]), flush=True)


def suspended_front_end(front_end, recorder, out, stall, pipe_bytes):
    path = os.path.join(out, "suspended.wav")
    keyboard, enter = os.pipe()
    process = subprocess.Popen([front_end, path, "--max", "600"], stdin=keyboard, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, env=dict(os.environ, TALVORA_AUDIO=recorder))
    os.close(keyboard)
    child = None
    deadline = time.monotonic() + 15
    while child is None and time.monotonic() < deadline:
        time.sleep(0.1)
        found = subprocess.run(["pgrep", "-P", str(process.pid)], capture_output=True, text=True).stdout.split()
        child = int(found[0]) if found else None
    time.sleep(1)
    if child is not None:
        # The same pipe the front end reads, opened through the recorder's descriptor.
        pipe = os.open(f"/proc/{child}/fd/1", os.O_WRONLY)
        fcntl.fcntl(pipe, F_SETPIPE_SZ, pipe_bytes)
        os.close(pipe)
    # What Ctrl-Z's SIGTSTP does to a program that does not catch it; SIGSTOP itself,
    # since without a terminal the kernel may discard SIGTSTP (an orphaned process group).
    process.send_signal(signal.SIGSTOP)
    time.sleep(stall)
    process.send_signal(signal.SIGCONT)
    time.sleep(2)
    try:
        os.write(enter, b"\n")
    except BrokenPipeError:
        pass  # it has ended by itself already
    output = process.communicate(timeout=60)[0].decode(errors="replace")
    os.close(enter)
    said = [line.strip() for line in output.splitlines()
            if line.startswith(("Recorded", "talvora-record:", "The file holds"))]
    print("\t".join([f"talvora-record suspended {stall:g} s, pipe {pipe_bytes} B", exit_text(process.returncode),
                     f"file {sound_seconds(path) or 0:.3f} s"] + said), flush=True)


def size_limit(recorder, out, kib, seconds=8.0):
    path = os.path.join(out, f"ulimit-{kib}.wav")

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (kib * 1024, kib * 1024))
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)

    process = subprocess.Popen([recorder, path, "600", "false"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, preexec_fn=limited)
    time.sleep(seconds)
    stop(process)
    output, error = process.communicate(timeout=30)
    events = events_of(output.decode(errors="replace"))
    kinds = [e["event"] for e in events if e.get("event") != "level"]
    errors = [e.get("message") for e in events if e.get("event") == "error"]
    size = os.path.getsize(path) if os.path.exists(path) else None
    file_seconds = sound_seconds(path)
    print("\t".join([
        f"ulimit -f {kib}",
        exit_text(process.returncode),
        f"events {kinds}",
        f"errors {errors}",
        f"file {size} B" if size is not None else "no file",
        f"{file_seconds:.3f} s playable" if file_seconds is not None else "not playable",
    ]), flush=True)


def main():
    recorder, out, stall, pipe_bytes = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
    stalled_reader(recorder, out, stall, pipe_bytes, stalls=False)
    stalled_reader(recorder, out, stall, pipe_bytes)
    if len(sys.argv) > 5:
        suspended_front_end(sys.argv[5], recorder, out, stall, pipe_bytes)
    for kib in (1000, 20000):
        size_limit(recorder, out, kib)


if __name__ == "__main__":
    main()
