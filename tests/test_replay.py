"""Forwarding to another SDK library, recording the session and replaying it:
the example strategy against a second copy of the stand-in as the "real"
library, how a recording ends, and everything a recording or the settings
can get wrong."""
import hashlib
import json
import os
import re
import resource
import shutil
import signal
import sqlite3
import subprocess
import sys

import pytest

import vqsim

BUILD = os.environ.get("CSDK_BUILD_DIR", "")
SECOND = os.path.join(BUILD, "standin-second", "libvqsdk-second.so")
EXAMPLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "strategy.py")
pytestmark = pytest.mark.skipif(not os.path.exists(SECOND), reason="needs $CSDK_BUILD_DIR with the second copy")


def run(argv, **env):
    # Without address randomisation the callback's address is the same in
    # every run, so traces of two processes compare equal line for line.
    env = dict(os.environ, PYTHONHASHSEED="0", **env)
    return subprocess.run(["setarch", "-R", sys.executable] + argv, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=120)


def record(path, argv, **env):
    return run(argv, **dict(dict(VQSDK_FORWARD=SECOND, VQSDK_RECORD=str(path), VQSDK_SIMULATE="seed=7"), **env))


def summary(stdout):
    return [line for line in stdout.splitlines() if not line.startswith("  elapsed:")]


IGNORED = "vqsdk: vqsim_simulate changes nothing while forwarding (VQSDK_FORWARD)"


def without_addresses(trace):
    # The example's own sim.simulate() is ignored while forwarding, and said so.
    return re.sub(r"0x[0-9a-f]+", "0x", "".join(line for line in trace.splitlines(True) if IGNORED not in line))


def files_of(path):
    """The recording and SQLite's files beside it, with their contents' hashes."""
    folder, name = os.path.split(str(path))
    return {f: hashlib.sha256(open(os.path.join(folder, f), "rb").read()).hexdigest()
            for f in os.listdir(folder) if f.startswith(name)}


def vqsim_main(*argv):
    return subprocess.run([sys.executable, "-m", "vqsim"] + [str(a) for a in argv], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True)


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    path = tmp_path_factory.mktemp("replay") / "session.db"
    result = record(path, [EXAMPLE], VQSDK_TRACE="1")
    assert result.returncode == 0, result.stderr
    return path, result


def test_replay_of_the_example_is_the_recorded_session(recorded, replay):
    path, live = recorded
    assert live.stderr.count(IGNORED) == 1
    before = files_of(path)
    plain = run([EXAMPLE])
    replayed = replay(path, [EXAMPLE], env={"VQSDK_TRACE": "1"})
    assert not replayed.divergences and not replayed.problems, replayed.stderr
    assert "vqsdk: vqi_run()" in live.stderr
    assert without_addresses(replayed.stderr) == without_addresses(live.stderr)  # the same SDK calls
    assert summary(replayed.stdout) == summary(live.stdout) == summary(plain.stdout)
    with vqsim.Recording(str(path)) as recording:
        # The calls reached the second copy, and the recording shows them as traced, secrets left out.
        assert recording.session["version"] == "vqsdk-standin 1.0 (second copy)"
        assert recording.session["library"] == os.path.realpath(SECOND) and recording.session["secrets"] == 0
        assert recording.session["ended"] == "exit" and recording.problems == []
        records = list(recording)
    shown = [vqsim.format_record(r).split(" -> ")[0] for r in records if isinstance(r, vqsim.CallRecord)]
    assert shown == [line for line in live.stderr.splitlines() if IGNORED not in line]
    assert 'vqsdk: vqi_set_token(<secret>)' in shown and '"example", <secret>)' in live.stderr
    assert [r.seq for r in records] == list(range(1, len(records) + 1))
    events = re.search(r"events received: (.*)", live.stdout).group(1)
    assert sum(isinstance(r, vqsim.EventRecord) for r in records) == sum(
        int(n) for n in re.findall(r"=(\d+)", events))
    # Plain SQL: text is text, and the stored schema says what each column holds.
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    assert db.execute("SELECT json_extract(args, '$[0][1]') FROM calls WHERE fn = 'vqi_subscribe'").fetchone() == (
        "SHSE.600000,SZSE.000001,SHSE.601318",)
    assert db.execute("SELECT count(*) FROM events WHERE text = 'on_bar'").fetchone()[0] == int(
        re.search(r"on_bar=(\d+)", events).group(1))
    for (sql,) in db.execute("SELECT sql FROM sqlite_master WHERE type = 'table'"):
        assert all("--" in line for line in sql.splitlines()[:-1]), sql
    db.close()
    # One file, read by everything without a change.
    assert files_of(path) == before and list(before) == ["session.db"]


@pytest.mark.parametrize("strict", [False, True])
def test_a_changed_strategy_is_reported_at_its_first_differing_call_and_every_difference_counted(
        recorded, replay, strict):
    path, _ = recorded
    result = replay(path, [EXAMPLE, "--lot", "2000"], strict=strict)
    assert result.returncode == (3 if strict else 0), result.stderr
    report = re.findall(r"differs at call (\d+) \(sequence number (\d+)\):\n"
                        r"vqsdk:   recorded: vqi_place_order_pb\(\"[^\"]*volume=1000;[^\n]*\n"
                        r"vqsdk:   called:   vqi_place_order_pb\(\"[^\"]*volume=2000;", result.stderr)
    assert len(report) == 1 and result.stderr.count("differs") == 1, result.stderr
    with vqsim.Recording(str(path)) as recording:
        orders = [c for c in recording.calls() if c.fn == "vqi_place_order_pb" and b"volume=1000" in c.args[0]]
        calls = sum(1 for _ in recording.calls())
    assert int(report[0][1]) == orders[0].seq
    # The orders of the changed lot differ, each from the recorded order that answered it, and nothing else.
    divergences = result.divergences
    assert divergences[0].seq == orders[0].seq and (len(divergences) == 1) == strict and len(divergences) <= len(orders)
    recorded = {c.seq: c.args for c in orders}
    assert all(d.fn == "vqi_place_order_pb" and d.recorded == recorded[d.seq] and d.recorded_fn is None and
               d.called[0] == d.recorded[0].replace(b"volume=1000", b"volume=2000") for d in divergences)
    last = "replay: %d of %d calls differed from the recording (first at sequence %d)\n" % (
        len(divergences), calls, orders[0].seq)
    assert result.stderr.endswith(last) != strict and ("summary" in result.stdout) != strict


SESSION = """
import os, signal, sys, time
if os.environ.get("HOST_HANDLER"):            # before the library loads
    signal.signal(signal.SIGTERM, lambda *a: print("host handled", file=sys.stderr))
import c_sdk, vqsim
second = vqsim.StandIn(os.environ.get("VQSDK_FORWARD") or vqsim.library_path())  # replay: ignores them
for k in range(40):
    second.queue_event(b"on_tick", b"tick %d" % k, from_thread=k % 2 == 1)
seen = []
def on_event(text, payload):
    seen.append(payload)
    if len(seen) == 30 and os.environ.get("END"):
        if os.environ["END"] == "SIGKILL":
            time.sleep(0.5)                   # the writer commits its batch meanwhile
        os.kill(os.getpid(), getattr(signal, os.environ["END"]))
c_sdk.py_vqi_set_token("secret-token")
c_sdk.py_vqi_set_bus_secure(1, "ca", "cert", "secret-key", False)
c_sdk.py_vqi_set_serv_addr("tcp://user:secret-pw@host:7100")
c_sdk.py_vqi_set_data_callback(on_event)
print(c_sdk.py_vqi_run(), len(seen), second.count("vqi_run"), vqsim.sdk().count(), c_sdk.vqi_get_c_version().decode())
"""


@pytest.mark.parametrize("secrets", ["", "1"])
def test_events_from_any_thread_secrets_and_replay_without_them(tmp_path, secrets):
    path = tmp_path / "threads.db"
    live = record(path, ["-c", SESSION], VQSDK_RECORD_SECRETS=secrets, VQSDK_SIMULATE="0", VQSDK_TRACE="1")
    assert live.returncode == 0 and live.stdout.split() == ["0", "40", "1", "0", "vqsdk-standin", "1.0", "(second",
                                                            "copy)"], live.stderr
    db = sqlite3.connect(str(path))
    threads = [t for (t,) in db.execute("SELECT thread FROM events ORDER BY seq")]
    main = db.execute("SELECT thread FROM calls WHERE fn = 'vqi_run'").fetchone()[0]
    assert threads[0::2] == [main] * 20 and main not in threads[1::2]
    token, key, address = (db.execute("SELECT args FROM calls WHERE fn = ?", (fn,)).fetchone()[0]
                           for fn in ("vqi_set_token", "vqi_set_bus_secure", "vqi_set_serv_addr"))
    # Left out of the file and the trace alike, the password inside a server address too.
    for text in (token + key + address, live.stderr):
        assert ("secret-token" in text, "secret-key" in text, "secret-pw" in text) == (bool(secrets),) * 3, text
    assert (token.count('["s"]'), key.count('["s"]')) == ((0, 0) if secrets else (1, 1))
    assert ("tcp://user:<secret>@host:7100" in address) != bool(secrets)
    replayed = run(["-c", SESSION.replace("secret-", "other-")], VQSDK_REPLAY=str(path))
    assert replayed.stderr == "" and replayed.stdout.split()[:2] == ["0", "40"]


@pytest.mark.parametrize("end, status, ended", [
    ("", 0, "exit"),
    ("SIGTERM", -signal.SIGTERM, "SIGTERM"),
    ("SIGHUP", -signal.SIGHUP, "SIGHUP"),
    ("SIGKILL", -signal.SIGKILL, None),
    # A host with a handler of its own keeps it: the session goes on.
    ("SIGTERM handled by the host", 0, "exit"),
])
def test_how_a_session_ends_is_in_the_file_and_reading_changes_nothing(tmp_path, end, status, ended):
    path = tmp_path / "ended.db"
    live = record(path, ["-c", SESSION], END=end.split(" ")[0], HOST_HANDLER="1" if "host" in end else "",
                  VQSDK_SIMULATE="0")
    assert live.returncode == status, live.stderr
    assert ("host handled" in live.stderr) == ("host" in end)
    files = files_of(path)
    with vqsim.Recording(str(path)) as recording:
        run_call = next(c for c in recording.calls() if c.fn == "vqi_run")
        events = list(recording.events())
        assert recording.session["ended"] == ended and recording.ended_cleanly == (ended is not None)
        assert (recording.session["end_seq"] is None) == (ended is None)
    # Every event delivered before the signal is in the file.  From 3.12 the
    # module may hold an event from an SDK thread while the callable runs:
    # the SDK has delivered (and the recording holds) one more.
    assert len(events) == 40 if status == 0 else 30 <= len(events) <= 31
    assert (run_call.end_seq is None) == (status != 0)
    # A session that ended is one file out of WAL mode, as read-only media need.
    assert sorted(files) == (["ended.db"] if ended else ["ended.db", "ended.db-shm", "ended.db-wal"])
    assert (open(str(path), "rb").read(20)[18] == 2) == (ended is None)
    shown, summary_ = vqsim_main("show", path), vqsim_main("summary", path)
    replayed = run(["-c", SESSION], VQSDK_REPLAY=str(path))
    strict = run(["-c", SESSION], VQSDK_REPLAY=str(path), VQSDK_REPLAY_STRICT="1")
    assert replayed.stdout.split()[:2] == ["0", str(len(events))], replayed.stderr
    unclean = "it did not end cleanly: the recording process was killed, or is still recording"
    assert (unclean in replayed.stderr, unclean in shown.stderr, unclean in summary_.stdout) == (ended is None,) * 3
    # Refused when strict (the replay of a session cut short runs past its end, which strict also stops).
    assert ("vqsdk: cannot replay %s: %s (VQSDK_REPLAY_STRICT is set: exit status 3)" % (path, unclean)
            in strict.stderr) == (ended is None) and strict.returncode == (0 if status == 0 else 3), strict.stderr
    assert ("ended: cleanly" in summary_.stdout) == (ended is not None), summary_.stdout
    # Reading changed nothing: not the file, not its -wal, and nothing new beside it (the -shm is SQLite's index).
    after = files_of(path)
    assert {f: h for f, h in after.items() if not f.endswith("-shm")} == {
        f: h for f, h in files.items() if not f.endswith("-shm")} and sorted(after) == sorted(files)


def as_format_1(good, path):
    """The recording as format 1 wrote it: strings in hex, event texts as BLOBs,
    the format in the session row too, no end, left in WAL mode."""
    shutil.copy(str(good), str(path))
    db = sqlite3.connect(str(path))
    for seq, args in db.execute("SELECT seq, args FROM calls").fetchall():
        hexed = [["b", arg[1].encode().hex()] if arg[0] == "u" else arg for arg in json.loads(args)]
        db.execute("UPDATE calls SET args = ? WHERE seq = ?", (json.dumps(hexed, separators=(",", ":")), seq))
    db.execute("UPDATE events SET text = CAST(text AS BLOB)")
    db.executescript("ALTER TABLE session DROP COLUMN ended; ALTER TABLE session DROP COLUMN ended_ns;"
                     "ALTER TABLE session DROP COLUMN end_seq; ALTER TABLE session ADD COLUMN format INTEGER;"
                     "UPDATE session SET format = 1; PRAGMA user_version = 1; PRAGMA journal_mode = WAL;")
    db.close()


def test_a_format_1_recording_reads_and_replays_as_before(recorded, replay, tmp_path):
    path = tmp_path / "format1.db"
    as_format_1(recorded[0], path)
    files = files_of(path)
    with vqsim.Recording(str(path)) as old, vqsim.Recording(str(recorded[0])) as new:
        assert (old.format, new.format, old.problems) == (1, 2, [])
        assert list(old) == list(new)
    result = replay(path, [EXAMPLE])
    assert not result.divergences and not result.problems and "summary" in result.stdout, result.stderr
    assert files_of(path) == files and list(files) == ["format1.db"]  # no -wal or -shm made for it


def corrupt(how, good, path):
    if how == "missing":
        return
    if how == "not SQLite":
        path.write_text("account,cash\nA,1000000\n" * 100)
        return
    if how == "session format":
        as_format_1(good, path)
    elif how != "other SQLite":
        shutil.copy(str(good), str(path))
    if how == "truncated":
        with open(str(path), "r+b") as f:
            f.truncate(os.path.getsize(str(path)) // 2)
        return
    db = sqlite3.connect(str(path))
    db.executescript({
        "foreign": "PRAGMA application_id = 0",
        "newer": "PRAGMA user_version = 3",
        "no format": "PRAGMA user_version = 0",
        "other SDK": "UPDATE session SET interface = 'vqsdk.h 186 functions 0123456789abcdef'",
        "bad arguments": """UPDATE calls SET args = '[["b","zz"]]' WHERE seq = 1""",
        "unknown function": "UPDATE calls SET fn = 'vqi_gone' WHERE seq = 2",
        "dropped column": "ALTER TABLE calls DROP COLUMN response_len",
        "other SQLite": "CREATE TABLE quotes (symbol TEXT)",
        "session format": "UPDATE session SET format = 2",
        "removed event": "DELETE FROM events WHERE seq = 500",
        "disk full": "UPDATE session SET ended = 'failed: database or disk is full', end_seq = 700",
        # A killed session's file (WAL mode, no end) copied without its -wal.
        "without its -wal": "PRAGMA journal_mode = WAL; UPDATE session SET ended = NULL, end_seq = NULL",
    }[how])
    db.commit()
    db.close()


@pytest.mark.parametrize("how, reason, status", [
    ("missing", "no such file", 2),
    ("truncated", "is damaged (truncated or corrupt)", 2),
    ("not SQLite", "is not an SQLite database, not a recording", 2),
    ("foreign", "is an SQLite database but not a vqsdk recording", 2),
    ("other SQLite", "is an SQLite database but not a vqsdk recording", 2),
    ("newer", "was written by a newer version (recording format 3; this library reads formats 1 to 2)", 2),
    ("no format", "has no recording format it knows (user_version 0; this library reads formats 1 to 2)", 2),
    ("session format", "is damaged: its session row says format 2, its header format 1", 2),
    ("other SDK", "was recorded from another SDK library version (vqsdk-standin 1.0 (second copy), interface", 2),
    ("bad arguments", "call 1 has malformed arguments", 2),
    ("unknown function", "call 2 is of vqi_gone, which this SDK does not have", 2),
    ("dropped column", "is not a complete vqsdk recording (no such column: response_len)", 2),
    # Readable, but not the whole session: said, and refused when strict.
    ("removed event", "it has a gap: sequence numbers 500 to 500 are missing", 3),
    ("disk full", "it did not end cleanly: recording stopped at sequence 700, failed: database or disk is full", 3),
    ("without its -wal", "it was left by a session that did not end, and its -wal is missing beside it", 3),
])
def test_a_bad_recording_is_refused_naming_the_file(recorded, tmp_path, how, reason, status):
    path = tmp_path / "bad.db"
    corrupt(how, recorded[0], path)
    files = files_of(path)
    code = ["-c", "import c_sdk; c_sdk.py_vqi_set_token('t'); print('started')"]
    result, strict = run(code, VQSDK_REPLAY=str(path)), run(code, VQSDK_REPLAY=str(path), VQSDK_REPLAY_STRICT="1")
    if status == 2:
        assert result.returncode == 2 and result.stdout == ""
        assert result.stderr.startswith("vqsdk: cannot replay %s: %s" % (path, reason)), result.stderr
    else:
        assert result.stdout == "started\n" and "vqsdk: replay of %s: %s" % (path, reason) in result.stderr
    assert strict.returncode == status and strict.stderr.startswith("vqsdk: cannot replay %s: %s" % (path, reason))
    shown = vqsim_main("show", path)
    if status == 3:
        assert shown.returncode == 0 and "vqsim: %s: %s" % (path, reason) in shown.stderr
        assert any(p.startswith(reason[3:]) for p in vqsim.Recording(str(path)).problems)
    elif how not in ("other SDK", "unknown function"):  # Python reads a recording of any SDK version
        with pytest.raises(vqsim.RecordingError, match=re.escape("%s: %s" % (path, reason))):
            list(vqsim.Recording(str(path)))
        assert shown.returncode == 1 and shown.stderr.startswith("vqsim: %s: %s" % (path, reason)), shown.stderr
    # Nothing changed, nothing made beside it.
    assert files_of(path) == files


@pytest.mark.parametrize("settings, reason", [
    ({"VQSDK_FORWARD": "/nonexistent/libvqsdk.so"}, "cannot load VQSDK_FORWARD=/nonexistent/libvqsdk.so: "),
    ({"VQSDK_FORWARD": "standin-without-poll/libvqsdk.so"}, "has no SDK function vqi_poll: "),
    ({"VQSDK_FORWARD": "standin/libvqsdk.so"}, "is this library itself"),
    ({"VQSDK_RECORD": "new.db"}, "VQSDK_RECORD needs VQSDK_FORWARD"),
    ({"VQSDK_FORWARD": SECOND, "VQSDK_RECORD": "exists.db"}, "cannot record to VQSDK_RECORD=exists.db: already exists"),
    ({"VQSDK_FORWARD": SECOND, "VQSDK_REPLAY": "exists.db"}, "VQSDK_FORWARD and VQSDK_REPLAY exclude each other"),
])
def test_settings_that_cannot_be_honoured_stop_the_process_at_load(tmp_path, settings, reason):
    (tmp_path / "exists.db").write_bytes(b"keep")
    settings = {k: os.path.join(BUILD, v) if v.startswith("standin") else v for k, v in settings.items()}
    result = subprocess.run([sys.executable, "-c", "import c_sdk; print('started')"], cwd=str(tmp_path),
                            env=dict(os.environ, **settings), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True, timeout=60)
    assert (result.returncode, result.stdout) == (2, "") and reason in result.stderr, result.stderr
    assert (tmp_path / "exists.db").read_bytes() == b"keep" and not (tmp_path / "new.db").exists()


# What the "real" library is scripted to answer (through vqsim on the second
# copy), then the calls whose results must come back the same in replay.
SHAPES = """
import json, os, c_sdk, vqsim
second = vqsim.StandIn(os.environ.get("VQSDK_FORWARD") or vqsim.library_path())
second.recording(False)
results = []
for script, call in %r:
    if script:
        getattr(second, script[0])(*script[1:])
    try:
        results.append(repr(eval(call)))
    except Exception as error:
        results.append("%%s: %%s" %% (type(error).__name__, error))
print(json.dumps(results))
"""


@pytest.mark.parametrize("steps", [
    [(("set_response", "vqi_get_cash_pb", b"cash=1\\x00\\xff"), "c_sdk.py_vqi_get_cash(b'')"),
     (("set_response", "vqi_get_cash_pb", b""), "c_sdk.py_vqi_get_cash(b'again')"),
     (("set_status", "vqi_get_cash_pb", 1011), "c_sdk.py_vqi_get_cash(b'')")],
    [(("set_status", "vqi_cancel_orders_pb", 1011), "c_sdk.py_vqi_cancel_order(b'order_id=1')"),
     (("set_status", "vqi_user_timer", 7), "c_sdk.py_vqi_user_timer(1000, 0)")],
    [(("set_text", "vqi_strerror", b"text \\xc3\\xa9"), "c_sdk.py_vqi_strerror(5)"),
     (("set_text", "vqi_get_serv_addr", b"10.0.0.1:1"), "c_sdk.py_vqi_get_serv_addr('md')"),
     (("break_null_text", "vqi_get_serv_addr"), "c_sdk.py_vqi_get_serv_addr('md')"),
     (("break_null_text", "vqi_get_orgcode"), "c_sdk.py_vqi_get_orgcode()"),
     (("set_text", "vqi_get_encrypted_token", b"tok"), "c_sdk.py_vqi_get_encrypted_token()")],
    [(("set_clock", 1717000000123, 1717000000.125), "(c_sdk.vqi_now(), c_sdk.vqi_now_plus())"),
     (("set_clock", -1, -1e300), "(c_sdk.vqi_now(), c_sdk.vqi_now_plus())")],
    [(("break_null_response", "vqi_get_positions_pb", 5), "c_sdk.py_vqi_get_positions(b'')"),
     (("break_negative_length", "vqi_get_orders_pb", -2), "c_sdk.py_vqi_get_orders(b'')"),
     (None, "c_sdk.py_vqi_set_data_callback(lambda text, payload: results.append(repr((text, payload))))"),
     (("queue_event", b"on_\xff", None, -1), "c_sdk.vqi_poll()"),
     (("queue_event", None, b"data", 4), "c_sdk.vqi_poll()"),
     (("queue_event", b"on_tick", b"\x00p", None), "c_sdk.vqi_poll()")],
    # Every kind of argument, and records larger than the recorder's queue (16 MB) together.
    [(None, "c_sdk.py_vqi_set_backtest_config('2024-01-01', b'', 1e6, -0.0, float('nan'), 5e-324, 1, 2, 3, 0, 2, True)"),
     (None, "[len(c_sdk.py_vqi_history_bars_pb(bytes(range(256)) * 24000 + bytes([k]))) for k in range(4)]")],
], ids=["responses in order", "statuses", "texts and addresses", "clocks", "broken contracts", "arguments"])
def test_every_kind_of_answer_comes_back_as_recorded(tmp_path, steps):
    path = tmp_path / "shapes.db"
    code = SHAPES % (steps,)
    live = record(path, ["-c", code], VQSDK_SIMULATE="0")
    assert live.returncode == 0, live.stderr
    replayed = run(["-c", code], VQSDK_REPLAY=str(path))
    assert replayed.returncode == 0 and replayed.stderr == live.stderr, replayed.stderr
    # A secret answer (the encrypted token) is recorded as the placeholder.
    assert replayed.stdout == live.stdout.replace("b'tok'", "b'<secret>'")


def test_calls_beyond_the_recording_get_its_last_answer(tmp_path):
    path = tmp_path / "short.db"
    code = SHAPES % ([(("set_clock", 5, 0.5), "c_sdk.vqi_now()")],)
    assert record(path, ["-c", code], VQSDK_SIMULATE="0").returncode == 0
    more = code.replace("print(", "results += [repr(c_sdk.vqi_now()), repr(c_sdk.py_vqi_get_cash(b''))]; print(")
    replayed = run(["-c", more], VQSDK_REPLAY=str(path))
    assert replayed.stdout.strip() == '["5", "5", "(0, b\'\')"]', replayed.stderr
    assert replayed.stderr.count("differs at call 2 (after its last call)") == 1, replayed.stderr
    assert "recorded: nothing: the recording has no more calls" in replayed.stderr


@pytest.mark.parametrize("value", [1e6, 0.1, 1e-07, 123456789012.0, -0.0, 5e-324, 1.7976931348623157e308,
                                   float("inf"), float("-inf"), 2.5, 100.0])
def test_show_prints_calls_as_the_trace_does(tmp_path, value):
    path = tmp_path / "floats.db"
    code = "import c_sdk; c_sdk.py_vqi_set_backtest_config('a', 'b', %r, 1.0, 0, 0, 0, 0, 0, 1, 2, 3)" % value
    live = record(path, ["-c", code.replace("inf", "float('inf')")], VQSDK_SIMULATE="0", VQSDK_TRACE="1")
    assert live.returncode == 0, live.stderr
    shown = subprocess.run([sys.executable, "-m", "vqsim", "show", str(path)], stdout=subprocess.PIPE,
                           universal_newlines=True).stdout
    assert [line[8:].split(" -> ")[0] for line in shown.splitlines()] == live.stderr.splitlines()


def test_reset_writes_everything_out_and_a_forked_child_records_nothing(tmp_path):
    path = tmp_path / "reset.db"
    code = """if 1:
        import os, sqlite3, sys, c_sdk, vqsim
        for k in range(2000):
            c_sdk.py_vqi_set_strategy_id("s%d" % k)
        vqsim.sdk().reset()
        print(sqlite3.connect(sys.argv[1]).execute("SELECT count(*) FROM calls").fetchone()[0])
        pid = os.fork()
        if pid == 0:
            c_sdk.py_vqi_set_strategy_id("child")
            os._exit(0)
        os.waitpid(pid, 0)
        c_sdk.py_vqi_set_strategy_id("parent")
        """
    live = record(path, ["-c", code, str(path)], VQSDK_SIMULATE="0")
    assert live.returncode == 0 and live.stdout.split() == ["2000"], live.stderr
    names = [c.args[0] for c in vqsim.Recording(str(path)).calls()]
    assert names[-1] == b"parent" and b"child" not in names and len(names) == 2001


@pytest.mark.parametrize("argv, status, expected", [
    (["show", "--help"], 0, "usage: python -m vqsim show [-h] [--from SEQ] [--to SEQ] FILE"),
    (["summary", "--help"], 0, "usage: python -m vqsim summary [-h] FILE"),
    (["export", "--help"], 0, "usage: python -m vqsim export [-h] --format {csv} [-o OUT]"),
    ([], 2, "error: the following arguments are required: COMMAND"),
    (["show"], 2, "error: the following arguments are required: FILE"),
    (["play", "FILE"], 2, "invalid choice: 'play'"),
    (["export", "FILE"], 2, "error: the following arguments are required: --format"),
    (["export", "FILE", "--format", "json"], 2, "invalid choice: 'json'"),
    (["show", "FILE", "--from", "x"], 2, "invalid int value: 'x'"),
    (["summary", "FILE", "extra"], 2, "error: unrecognized arguments: extra"),
])
def test_vqsim_commands_answer_help_and_usage_errors(recorded, argv, status, expected):
    result = vqsim_main(*[str(recorded[0]) if a == "FILE" else a for a in argv])
    assert result.returncode == status and expected in (result.stdout if status == 0 else result.stderr), result
    assert "Traceback" not in result.stderr


def test_vqsim_summary_show_and_export_agree_with_the_recording(recorded, tmp_path):
    path = recorded[0]
    with vqsim.Recording(str(path)) as recording:
        records = list(recording)
    calls = [r for r in records if isinstance(r, vqsim.CallRecord)]
    events = [r for r in records if isinstance(r, vqsim.EventRecord)]
    summary_ = vqsim_main("summary", path).stdout
    assert "%d calls, %d events (" % (len(calls), len(events)) in summary_
    assert "ended: cleanly (at exit), sequence numbers 1 to %d\n" % len(records) in summary_
    for title, names in (("calls by function", [c.fn for c in calls]),
                         ("events by text", [e.text.decode() for e in events])):
        block = summary_.split(title + ":\n")[1].split(":\n")[0]
        counted = dict((name, int(n)) for n, name in (line.split() for line in block.splitlines()
                                                       if line.startswith("  ")))
        assert counted == {name: names.count(name) for name in set(names)}, block
    assert [int(line.split()[0]) for line in vqsim_main("show", path, "--from", 5, "--to", 9).stdout.splitlines()] \
        == [5, 6, 7, 8, 9]
    out = tmp_path / "session.csv"
    assert vqsim_main("export", path, "--format", "csv", "-o", out).returncode == 0
    import csv
    with open(str(out), newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
    assert [int(row["seq"]) for row in rows] == [r.seq for r in records]
    subscribe = next(row for row in rows if row["name"] == "vqi_subscribe")
    assert json.loads(subscribe["args"])[:2] == ["SHSE.600000,SZSE.000001,SHSE.601318", "60s"]
    bar = next(row for row in rows if row["name"] == "on_bar")
    assert bar["kind"] == "event" and bar["payload"] == events[[e.text for e in events].index(b"on_bar")].payload.decode()


@pytest.mark.parametrize("control, name", [
    ("simulate(seed=1)", "vqsim_simulate"),
    ("set_status('vqi_get_cash_pb', 5)", "vqsim_set_status"),
    ("set_response('vqi_get_cash_pb', b'x')", "vqsim_set_response"),
    ("break_null_response('vqi_get_cash_pb', 3)", "vqsim_break"),
    ("set_clock(5, 0.5)", "vqsim_set_clock"),
    ("queue_event(b'on_tick')", "vqsim_queue_event"),
    ("fire_event(b'on_tick')", "vqsim_fire_event"),
    ("start_threads(b'on_tick')", "vqsim_start_threads"),
])
def test_forwarding_ignores_the_stand_ins_own_controls_and_says_so_once(tmp_path, control, name):
    code = ("import c_sdk, vqsim\nsim = vqsim.sdk()\nc_sdk.py_vqi_set_data_callback(print)\nsim.%s\nsim.%s\n"
            "print(c_sdk.py_vqi_get_cash(b''), c_sdk.vqi_now() != 5, c_sdk.vqi_poll(), sim.simulating())"
            % (control, control))
    live = record(tmp_path / "forwarded.db", ["-c", code], VQSDK_SIMULATE="0")
    assert live.returncode == 0 and live.stdout == "(0, b'') True 0 False\n", live.stderr
    assert live.stderr == ("vqsdk: %s changes nothing while forwarding (VQSDK_FORWARD): the forwarded SDK library "
                           "answers every call; the stand-in's simulation and scripting controls are ignored\n" % name)


def test_a_recording_that_cannot_be_written_says_where_it_stopped(tmp_path):
    path = tmp_path / "full.db"

    def small_disk():  # writes past 1 MB fail
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))

    code = "import c_sdk\nfor k in range(20000): c_sdk.py_vqi_set_strategy_id('s%d' % k * 5)\nprint('done')"
    live = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, VQSDK_FORWARD=SECOND,
                                                                 VQSDK_RECORD=str(path)),
                          preexec_fn=small_disk, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=120)
    stopped = re.match(r"vqsdk: recording to %s failed at sequence (\d+), nothing more is written: (.+)\n\Z"
                       % re.escape(str(path)), live.stderr)
    assert live.returncode == 0 and live.stdout == "done\n" and stopped, live.stderr
    at, reason = int(stopped.group(1)), stopped.group(2)
    with vqsim.Recording(str(path)) as recording:
        assert [c.seq for c in recording.calls()] == list(range(1, at))  # everything before it, and no more
        assert (recording.session["ended"], recording.session["end_seq"]) == ("failed: " + reason, at)
        assert recording.problems == ["did not end cleanly: recording stopped at sequence %d, failed: %s"
                                      % (at, reason)]
    strict = run(["-c", code], VQSDK_REPLAY=str(path), VQSDK_REPLAY_STRICT="1")
    assert strict.returncode == 3 and "vqsdk: cannot replay %s: it did not end cleanly" % path in strict.stderr
