#!/usr/bin/python3
"""The OBS Studio application stage: sets up a throwaway OBS home, drives OBS
through obs-websocket, closes its window as a window manager does, and checks
the lossless recording frame by frame and the log.

    obsapp.py setup HOME WORK FIXTURES PORT PASSWORD
    obsapp.py drive WORK PORT PASSWORD
    obsapp.py close DISPLAY
    obsapp.py frames WORK
    obsapp.py log OBS_STDOUT SOURCE_ROOT

Each check prints one PASS or FAIL line; frames and log end with a count.
Runs with Debian's python3 and its packages (python3-websocket, python3-xlib).
"""

import base64
import hashlib
import json
import os
import re
import subprocess
import sys
import time

WIDTH, HEIGHT, FPS = 1280, 720, 60
SCENE_A, SCENE_B = "Scene A", "Scene B"
# Scene colours as 0xAABBGGRR (OBS's colour source) and as (r, g, b): the
# same red and blue the end-to-end tests use.
COLOURS = {SCENE_A: (255, 0, 0), SCENE_B: (0, 0, 255)}
PLACEHOLDER_MS = 3000
# Frames recorded after a switch's transition ends before the next switch,
# so that every run has its own stretch of the recording.
SETTLE_FRAMES = 40
# A run that OBS itself lagged in (render or encoder stalls) cannot be judged
# on timing; it is repeated up to this many times (a loaded machine stalls
# the software renderer often).
ATTEMPTS = 8
# Columns read across a frame for where a track matte puts the scenes' edge.
MATTE_COLUMNS = 40
# Rows (fractions of the height) read pixel by pixel, every MASK_STEP-th
# pixel, for the edge of a clip that is the matte alone: nothing of the clip
# is drawn, so the edge is all that tells its picture.
MASK_ROWS = (0.25, 0.7)
MASK_STEP = 2
# Width of the blend where the scenes meet, in pixels of the output (the
# matte is scaled up four times from 320 pixels).
MASK_BLEND = 8
# A preloaded clip is decoded into the module's clip store first; OBS
# shows no sign of when that is done, so its switch comes no sooner than
# this many seconds after OBS answers (a 24-picture clip takes well under
# one).
PRELOAD_SECONDS = 10
# obs-websocket's request status while OBS is still starting up.
NOT_READY = 207
# The Studio Mode switch driven by the T-bar: (position, output frames held).
# It is pulled back to 0 part-way through the clip and pushed forward again:
# at 0 the switch has not begun (the old scene alone), and leaving 0 begins
# the clip's run again from its first picture.
TBAR_TRANSITION = "Quorvel 30"
TBAR_STEPS = [(0.2, 12), (0.4, 12), (0.0, 90), (0.3, 30), (0.7, 30)]
# OBS eases the switch's time towards the T-bar's position (on OBS 29 it
# took 0.6 s from 0.4 down to 0 exactly): the T-bar counts as back at 0 from
# this many frames after the request on.
TBAR_ARRIVAL = 45
# Frames from the request that takes the T-bar back to the output's first
# frame of it, at most (the request is noted a frame or two early).
TBAR_TAKEN_SLACK = 6
# OBS's own cross-fade moved by the same T-bar steps first: what OBS does
# with the switch itself (which scene is the program once the T-bar is
# released, whether it ends the switch) differs between its releases, and
# the module's switch must end as OBS's own does.
TBAR_REFERENCE = "Fade"


def abgr(rgb):
    r, g, b = rgb
    return 0xFF000000 | b << 16 | g << 8 | r


def transitions(work, fixtures):
    """The module's transitions in the scene collection, with what each must show."""
    clips = os.path.join(work, "clips")
    return {
        "Quorvel 30": {"path": os.path.join(fixtures, "index_vp9_alpha.webm"),
                       "cut": 12, "pictures": 24, "rate": 30},
        "Quorvel 60": {"path": os.path.join(clips, "index_60fps.mov"),
                       "cut": 20, "pictures": 24, "rate": 60},
        # The index strip beside its track matte, a wipe: matte picture n
        # (0-based) is white left of (n + 1) / 25 of the width.
        "Quorvel matte": {"path": os.path.join(fixtures, "matte_beside.webm"),
                          "cut": 12, "pictures": 24, "rate": 30, "matte": "beside"},
        # The 30 fps clip again, decoded into the clip store before its switch.
        "Quorvel preload": {"path": os.path.join(fixtures, "index_vp9_alpha.webm"),
                            "cut": 12, "pictures": 24, "rate": 30, "preload": True},
        # The matte wipe alone ("Mask only"): nothing of the clip is drawn;
        # matte picture n puts the new scene left of (n + 1) / 25 of the
        # width and the old one right of it.
        "Quorvel mask": {"path": os.path.join(fixtures, "matte_wipe.mp4"),
                         "cut": 12, "pictures": 24, "rate": 30, "matte": "mask"},
        "Quorvel missing": {"path": os.path.join(clips, "no-such-clip.webm"),
                            "placeholder": True},
        "Quorvel text": {"path": os.path.join(fixtures, "text.mp4"),
                         "placeholder": True},
    }


# The switches: (transition used, how it is chosen, target scene). "current"
# makes it the current transition; "override" makes it the target scene's
# transition override with the plain cut as the current transition.
PLAN = [
    ("Quorvel 30", "current", SCENE_B),
    ("Quorvel 30", "current", SCENE_A),
    ("Quorvel 60", "override", SCENE_B),
    ("Cut", "current", SCENE_A),
    ("Quorvel 60", "override", SCENE_B),
    ("Quorvel missing", "current", SCENE_A),
    ("Quorvel text", "current", SCENE_B),
    ("Quorvel 30", "current", SCENE_A),
    ("Quorvel matte", "current", SCENE_B),
    ("Quorvel preload", "current", SCENE_A),
    ("Quorvel mask", "current", SCENE_B),
]


def fail(message):
    print(f"obsapp: {message}", file=sys.stderr)
    sys.exit(1)


def ffprobe(path, entries):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                          "-show_entries", entries, "-of", "csv=p=0", path],
                         capture_output=True, text=True, timeout=60)
    return out.stdout.strip()


# ---------------------------------------------------------------- setup


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def make_60fps_clip(fixtures, dest):
    """The 30 fps index clip with every picture kept, retimed to 60 fps.

    The pictures are retimed in the filters and passed through as they are:
    an output rate (-r 60) makes FFmpeg 9 repeat the first picture. The fps
    filter only gives the stream its rate; no picture is due twice."""
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                    "-i", os.path.join(fixtures, "index_alpha.mov"),
                    "-vf", "settb=1/60,setpts=N,fps=60", "-fps_mode", "passthrough",
                    "-c:v", "qtrle", "-pix_fmt", "argb", dest], check=True, timeout=60)


def picture_indexes(path):
    """The index each picture of an index-strip clip carries, in order."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-vf",
                          "scale=16:4:flags=neighbor", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                         capture_output=True, timeout=60, check=True).stdout
    indexes = []
    for p in range(0, len(out) - 63, 64):
        row = out[p:p + 16]
        indexes.append(sum(1 << (b - 2) for b in range(2, 16) if row[b] > 127))
    return indexes


def check_clips(trs):
    for name, t in trs.items():
        if t.get("placeholder"):
            continue
        got = ffprobe(t["path"], "stream=nb_read_frames,r_frame_rate")
        want = f"{t['rate']}/1,{t['pictures']}"
        if got != want:
            fail(f"clip of {name} ({t['path']}) is '{got}', expected '{want}'")
        if not t.get("matte"):
            indexes = picture_indexes(t["path"])
            if indexes != list(range(t["pictures"])):
                fail(f"clip of {name} ({t['path']}) carries pictures {indexes}, "
                     f"expected 0 to {t['pictures'] - 1} once each")


def global_ini(port, password):
    # FirstRun and LastVersion: no first-run wizard. No preview in the
    # window: drawing it on the software renderer would make the output lag.
    # The websocket server listens on a port of its own with a generated
    # password.
    return f"""[General]
FirstRun=true
LastVersion={29 << 24}
ConfirmOnExit=false
EnableAutoUpdates=false
[BasicWindow]
PreviewEnabled=false
[Basic]
Profile=quorvel
ProfileDir=quorvel
SceneCollection=quorvel
SceneCollectionFile=quorvel
[OBSWebSocket]
FirstLoad=false
ServerEnabled=true
ServerPort={port}
AlertsEnabled=false
AuthRequired=true
ServerPassword={password}
"""


def profile_ini(record_dir):
    # NV12 (OBS's default) costs the software renderer least per frame; full
    # range keeps the black and white blocks and both scene colours far
    # apart. Ut Video in Matroska is lossless and fast enough for the
    # encoder to keep up with a 60 fps canvas.
    return f"""[General]
Name=quorvel
[Video]
BaseCX={WIDTH}
BaseCY={HEIGHT}
OutputCX={WIDTH}
OutputCY={HEIGHT}
FPSType=1
FPSInt={FPS}
ColorFormat=NV12
ColorSpace=709
ColorRange=Full
[Output]
Mode=Advanced
[AdvOut]
RecType=FFmpeg
FFOutputToFile=true
FFFilePath={record_dir}
FFExtension=mkv
FFFormat=matroska
FFFormatMimeType=video/x-matroska
FFVEncoder=utvideo
FFAEncoder=flac
FFAudioMixes=1
FFIgnoreCompat=true
"""


def collection(trs):
    def colour(name, rgb):
        return {"id": "color_source_v3", "versioned_id": "color_source_v3", "name": name,
                "settings": {"color": abgr(rgb), "width": WIDTH, "height": HEIGHT}}

    def scene(name, item):
        return {"id": "scene", "versioned_id": "scene", "name": name,
                "settings": {"id_counter": 1,
                             "items": [{"name": item, "id": 1, "visible": True}]}}

    return {
        "name": "quorvel",
        "current_scene": SCENE_A,
        "current_program_scene": SCENE_A,
        "scene_order": [{"name": SCENE_A}, {"name": SCENE_B}],
        "sources": [colour("Red", COLOURS[SCENE_A]), colour("Blue", COLOURS[SCENE_B]),
                    scene(SCENE_A, "Red"), scene(SCENE_B, "Blue")],
        "transitions": [{"id": "quorvel_transition", "name": name,
                         "settings": {"quorvelPath": t["path"], "cutFrame": t.get("cut", 1),
                                      "hw_decode": False,
                                      "preloadClip": t.get("preload", False),
                                      "matteLayout": t.get("matte", "off")}}
                        for name, t in trs.items()],
        "current_transition": "Quorvel 30",
        "transition_duration": 300,
    }


def setup(home, work, fixtures, port, password):
    trs = transitions(work, fixtures)
    make_60fps_clip(fixtures, trs["Quorvel 60"]["path"])
    check_clips(trs)
    config = os.path.join(home, ".config", "obs-studio")
    record_dir = os.path.join(work, "recording")
    os.makedirs(record_dir, exist_ok=True)
    write(os.path.join(config, "global.ini"), global_ini(port, password))
    write(os.path.join(config, "basic", "profiles", "quorvel", "basic.ini"),
          profile_ini(record_dir))
    write(os.path.join(config, "basic", "scenes", "quorvel.json"),
          json.dumps(collection(trs), indent=1))
    write(os.path.join(work, "transitions.json"), json.dumps(trs, indent=1))


# ---------------------------------------------------------------- drive


class Obs:
    """A client of obs-websocket (protocol 5) that keeps the events it sees."""

    def __init__(self, port, password, limit):
        import websocket

        deadline = time.monotonic() + limit
        while True:
            try:
                self.ws = websocket.create_connection(f"ws://127.0.0.1:{port}", timeout=10)
                break
            except OSError:
                if time.monotonic() > deadline:
                    fail(f"obs-websocket did not answer on port {port} within {limit} s")
                time.sleep(0.2)
        hello = json.loads(self.ws.recv())["d"]
        # Transitions, outputs and the user interface (Studio Mode).
        identify = {"rpcVersion": 1, "eventSubscriptions": (1 << 4) | (1 << 6) | (1 << 10)}
        auth = hello.get("authentication")
        if auth:
            secret = base64.b64encode(
                hashlib.sha256((password + auth["salt"]).encode()).digest())
            identify["authentication"] = base64.b64encode(
                hashlib.sha256(secret + auth["challenge"].encode()).digest()).decode()
        self.ws.send(json.dumps({"op": 1, "d": identify}))
        if json.loads(self.ws.recv())["op"] != 2:
            fail("obs-websocket refused to identify us")
        self.version = hello.get("obsWebSocketVersion")
        self.events = []
        self.next_id = 0
        # OBS 30 answers "not ready" (207) for a moment after it starts,
        # while its window and scene collection load.
        self.ready_deadline = deadline

    def _receive(self, deadline):
        self.ws.settimeout(max(deadline - time.monotonic(), 0.01))
        message = json.loads(self.ws.recv())
        if message["op"] == 5:
            self.events.append((time.monotonic(), message["d"]["eventType"],
                                message["d"].get("eventData") or {}))
        return message

    def request(self, kind, data=None, limit=10):
        while True:
            status, response = self._request_once(kind, data, limit)
            if status["result"]:
                return response
            if status.get("code") != NOT_READY:
                fail(f"{kind} {data or ''} failed: {status}")
            if time.monotonic() > self.ready_deadline:
                fail(f"OBS was still not ready for {kind} when the start-up's time ran out")
            self.pause(0.1)

    def _request_once(self, kind, data, limit):
        self.next_id += 1
        rid = str(self.next_id)
        self.ws.send(json.dumps({"op": 6, "d": {"requestType": kind, "requestId": rid,
                                                "requestData": data or {}}}))
        deadline = time.monotonic() + limit
        while True:
            message = self._receive(deadline)
            if message["op"] == 7 and message["d"]["requestId"] == rid:
                return (message["d"]["requestStatus"],
                        message["d"].get("responseData") or {})

    def pause(self, seconds):
        """Keeps the events that arrive during a short pause."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                self._receive(deadline)
            except Exception:  # the socket's timeout ends the pause
                pass

    def wait_event(self, kind, since, limit, match=None, quiet=False):
        deadline = time.monotonic() + limit
        while True:
            for t, k, d in self.events[since:]:
                if k == kind and (match is None or match(d)):
                    return t, d
            since = len(self.events)
            if time.monotonic() > deadline:
                if quiet:
                    sys.exit(1)
                fail(f"no {kind} event within {limit} s")
            try:
                self._receive(deadline)
            except Exception:  # a timeout of the socket: the loop decides
                pass

    def recorded_frames(self):
        return round(self.request("GetRecordStatus")["outputDuration"] * FPS / 1000)

    def stalls(self):
        s = self.request("GetStats")
        return s["renderSkippedFrames"] + s["outputSkippedFrames"]

    def wait_recorded(self, frames, limit=10):
        deadline = time.monotonic() + limit
        start = self.recorded_frames()
        while self.recorded_frames() < start + frames:
            if time.monotonic() > deadline:
                fail(f"the recording did not grow by {frames} frames within {limit} s")
            time.sleep(0.05)


def expect_setup(obs, trs):
    video = obs.request("GetVideoSettings")
    want = {"baseWidth": WIDTH, "baseHeight": HEIGHT, "outputWidth": WIDTH,
            "outputHeight": HEIGHT, "fpsNumerator": FPS, "fpsDenominator": 1}
    got = {k: video.get(k) for k in want}
    if got != want:
        fail(f"video settings are {got}, expected {want}")
    listed = {t["transitionName"]: t for t in
              obs.request("GetSceneTransitionList")["transitions"]}
    for name in trs:
        if listed.get(name, {}).get("transitionKind") != "quorvel_transition":
            fail(f"OBS does not list the transition {name!r}: {sorted(listed)}")


def choose(obs, name, how):
    override = name if how == "override" else None
    obs.request("SetSceneSceneTransitionOverride",
                {"sceneName": SCENE_B, "transitionName": override})
    obs.request("SetCurrentSceneTransition",
                {"transitionName": "Cut" if how == "override" else name})


def one_switch(obs, name, how, source, target):
    choose(obs, name, how)
    stalls = obs.stalls()
    since = len(obs.events)
    frame = obs.recorded_frames()
    obs.request("SetCurrentProgramScene", {"sceneName": target})
    started = ended = None
    if name != "Cut":
        started, _ = obs.wait_event("SceneTransitionStarted", since, 10,
                                    lambda d: d.get("transitionName") == name)
        ended, _ = obs.wait_event("SceneTransitionVideoEnded", since, 10,
                                  lambda d: d.get("transitionName") == name)
    stalls = obs.stalls() - stalls
    if name != "Cut":
        obs.wait_event("SceneTransitionEnded", since, 10)
    obs.wait_recorded(SETTLE_FRAMES)
    return {"transition": name, "how": how, "from": source, "to": target,
            "request_frame": frame, "stalled_frames": stalls,
            "seconds": ended - started if started is not None else None}


def tbar_switch(obs, name, source, target):
    """A Studio Mode switch from source to target moved by the T-bar alone,
    released at its end. Notes the recording's frame at each position."""
    obs.request("SetCurrentSceneTransition", {"transitionName": name})
    since = len(obs.events)
    obs.request("SetStudioModeEnabled", {"studioModeEnabled": True})
    obs.wait_event("StudioModeStateChanged", since, 10, lambda d: d.get("studioModeEnabled"))
    obs.request("SetCurrentPreviewScene", {"sceneName": target})
    obs.wait_recorded(SETTLE_FRAMES)
    stalls = obs.stalls()
    frame = obs.recorded_frames()
    marks = []
    for position, hold in TBAR_STEPS:
        marks.append({"position": position, "frame": obs.recorded_frames(),
                      "stalls": obs.stalls()})
        obs.request("SetTBarPosition", {"position": position, "release": False})
        obs.wait_recorded(hold)
    since = len(obs.events)
    marks.append({"position": 1.0, "frame": obs.recorded_frames(), "stalls": obs.stalls()})
    obs.request("SetTBarPosition", {"position": 1.0, "release": True})
    # Whether OBS ends the switch is its own (the reference shows it); the
    # checks compare the module's switch with the reference's.
    ended = True
    try:
        obs.wait_event("SceneTransitionEnded", since, 10, quiet=True)
    except SystemExit:
        ended = False
    obs.wait_recorded(SETTLE_FRAMES)
    stalls = obs.stalls() - stalls
    program = obs.request("GetCurrentProgramScene")["currentProgramSceneName"]
    since = len(obs.events)
    obs.request("SetStudioModeEnabled", {"studioModeEnabled": False})
    obs.wait_event("StudioModeStateChanged", since, 10,
                   lambda d: not d.get("studioModeEnabled"))
    return {"transition": name, "how": "tbar", "from": source, "to": target,
            "request_frame": frame, "stalled_frames": stalls, "seconds": None,
            "marks": marks, "program_after": program, "ended": ended}


def drive(work, port, password):
    with open(os.path.join(work, "transitions.json")) as f:
        trs = json.load(f)
    obs = Obs(port, password, 60)
    answered = time.monotonic()
    expect_setup(obs, trs)
    since = len(obs.events)
    obs.request("StartRecord")
    obs.wait_event("RecordStateChanged", since, 20,
                   lambda d: d.get("outputState") == "OBS_WEBSOCKET_OUTPUT_STARTED")
    # The encoder and the clips settle before the first switch.
    obs.wait_recorded(FPS)
    switches = []
    scene = SCENE_A
    for step, (name, how, target) in enumerate(PLAN):
        if trs.get(name, {}).get("preload"):
            obs.pause(max(answered + PRELOAD_SECONDS - time.monotonic(), 0))
        for attempt in range(ATTEMPTS):
            if attempt:
                # Back to the switch's source with a plain cut, then again.
                back = one_switch(obs, "Cut", "current", target, scene)
                back["retry"] = True
                back["before"] = step
                switches.append(back)
            s = one_switch(obs, name, how, scene, target)
            s["step"] = step
            s["attempt"] = attempt
            switches.append(s)
            timed = name in trs and not trs[name].get("placeholder")
            if s["stalled_frames"] == 0 or not timed:
                break
            print(f"obsapp: switch {step + 1}: OBS stalled {s['stalled_frames']} frames, "
                  f"repeating it", file=sys.stderr)
        scene = target
    # The T-bar: OBS's own fade first, then the module's switch from the same
    # program scene to the same preview scene.
    target = SCENE_A if scene == SCENE_B else SCENE_B
    reference = tbar_switch(obs, TBAR_REFERENCE, scene, target)
    reference["reference"] = True
    switches.append(reference)
    if reference["program_after"] != scene:
        back = one_switch(obs, "Cut", "current", reference["program_after"], scene)
        back["retry"] = True
        back["before"] = len(PLAN)
        switches.append(back)
    t = tbar_switch(obs, TBAR_TRANSITION, scene, target)
    t["step"] = len(PLAN)
    t["attempt"] = 0
    t["reference_program"] = reference["program_after"]
    t["reference_ended"] = reference["ended"]
    switches.append(t)
    since = len(obs.events)
    path = obs.request("StopRecord")["outputPath"]
    obs.wait_event("RecordStateChanged", since, 30,
                   lambda d: d.get("outputState") == "OBS_WEBSOCKET_OUTPUT_STOPPED")
    with open(os.path.join(work, "switches.json"), "w") as f:
        json.dump({"recording": path, "websocket": obs.version, "switches": switches}, f,
                  indent=1)
    print(f"obsapp: {len(switches)} switches recorded in {path}")


# ---------------------------------------------------------------- close


def close(display_name):
    """Asks OBS's main window to close the way a window manager's close
    button does: a WM_DELETE_WINDOW client message."""
    from Xlib import X, display, protocol

    d = display.Display(display_name)
    protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")

    def windows(w):
        for child in w.query_tree().children:
            yield child
            yield from windows(child)

    for w in windows(d.screen().root):
        name = w.get_wm_name() or ""
        if not name.startswith("OBS ") or w.get_attributes().map_state != X.IsViewable:
            continue
        if delete not in (w.get_wm_protocols() or []):
            fail(f"the window {name!r} does not take WM_DELETE_WINDOW")
        w.send_event(protocol.event.ClientMessage(
            window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0])))
        d.flush()
        print(f"obsapp: asked the window {name!r} to close")
        return
    fail("no OBS main window on the display")


# ---------------------------------------------------------------- frames


class Frame:
    """What one recorded picture shows, read as the end-to-end tests read it."""

    def __init__(self, bgra):
        self.bgra = bgra
        self.index = self.read_index_strip()
        self.scene = self.classify(0.5, 0.75)
        card = self.average(int(0.22 * WIDTH), int(0.5 * HEIGHT), 0)
        self.placeholder = card[2] < 90 and card[1] < 60 and card[0] < 60
        self.alpha_scene = self.scene_through_alpha() if self.index >= 0 else None
        # Across the lower part, for the track matte's edge.
        self.columns = ([self.classify((c + 0.5) / MATTE_COLUMNS, 0.7)
                         for c in range(MATTE_COLUMNS)] if self.index >= 0 else None)
        # Along rows, for the edge of a clip that is the matte alone.
        self.rows = [self.read_row(y) for y in MASK_ROWS]
        self.bgra = None  # 3.7 MB a frame: only the readings are kept

    def average(self, x, y, radius):
        """Mean (r, g, b) of the square of the radius around (x, y)."""
        sums, n = [0, 0, 0], 0
        for row in range(max(y - radius, 0), min(y + radius, HEIGHT - 1) + 1):
            base = row * WIDTH * 4
            for col in range(max(x - radius, 0), min(x + radius, WIDTH - 1) + 1):
                p = base + col * 4
                sums[0] += self.bgra[p + 2]
                sums[1] += self.bgra[p + 1]
                sums[2] += self.bgra[p]
                n += 1
        return tuple(s // n for s in sums)

    def read_row(self, y):
        """Every MASK_STEP-th pixel of the row at y as a scene's first letter
        ('A' or 'B'), '?' for neither."""
        base = int(y * HEIGHT) * WIDTH * 4
        row = self.bgra[base:base + WIDTH * 4]
        marks = []
        for p in range(0, WIDTH * 4, 4 * MASK_STEP):
            b, g, r = row[p], row[p + 1], row[p + 2]
            if g > 40:
                marks.append("?")
            elif r > 215 and b < 40:
                marks.append("A")
            elif b > 215 and r < 40:
                marks.append("B")
            else:
                marks.append("?")
        return "".join(marks)

    def read_index_strip(self):
        blocks = 16
        block_width, strip_height = WIDTH / blocks, HEIGHT / 4
        radius = max(0, min(int(min(block_width, strip_height) / 6), 2))
        y = int(strip_height / 2)
        index = 0
        for block in range(blocks):
            r, g, b = self.average(int((block + 0.5) * block_width), y, radius)
            luma = (299 * r + 587 * g + 114 * b) // 1000
            if luma > 200:
                bit = 1
            elif luma < 55:
                bit = 0
            else:
                return -1
            if (block == 0 and bit != 1) or (block == 1 and bit != 0):
                return -1
            if block >= 2:
                index |= bit << (block - 2)
        return index

    def classify(self, x, y):
        c = self.average(int(x * WIDTH), int(y * HEIGHT), 2)
        for name, rgb in COLOURS.items():
            if all(abs(a - b) <= 40 for a, b in zip(c, rgb)):
                return name
        return None

    def scene_through_alpha(self):
        """The scene every sampled point of the clip's transparent part shows,
        or None when they differ or show something else."""
        seen = {self.classify(x, y) for x in (0.05, 0.3, 0.6, 0.95)
                for y in (0.3, 0.55, 0.8, 0.97)}
        return seen.pop() if len(seen) == 1 else None

    def describe(self):
        shown = "placeholder" if self.placeholder else (
            f"picture {self.index + 1}" if self.index >= 0 else "no clip picture")
        return f"{shown} over {self.scene or 'neither scene'}"


def read_frames(path):
    size = WIDTH * HEIGHT * 4
    ff = subprocess.Popen(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-f", "rawvideo",
                           "-pix_fmt", "bgra", "-"], stdout=subprocess.PIPE)
    frames = []
    while True:
        data = ff.stdout.read(size)
        if len(data) < size:
            break
        frames.append(Frame(data))
    if ff.wait(timeout=60) != 0:
        fail(f"ffmpeg could not decode {path}")
    return frames


class Report:
    def __init__(self, work):
        self.passed = 0
        self.failed = 0
        self.failures = []
        self.work = work

    def close(self, what):
        """Prints the count and adds it to the stage's tally in WORK/tally."""
        print(f"{what}: {self.passed} passed, {self.failed} failed")
        with open(os.path.join(self.work, "tally"), "a") as f:
            f.write(f"{self.passed} {self.failed}\n")
            for label in self.failures:
                f.write(f"FAIL {label}\n")
        return self.failed == 0

    def check(self, label, problems, detail=""):
        """One PASS or FAIL line, with the first few problems under it."""
        if not problems:
            self.passed += 1
            print(f"PASS {label}{detail}")
            return
        self.failed += 1
        self.failures.append(label)
        print(f"FAIL {label}: {len(problems)} problem(s)")
        for text in problems[:6]:
            print(f"       {text}")
        if len(problems) > 6:
            print(f"       ... and {len(problems) - 6} more")


def at(frame, text):
    return f"recording frame {frame}: {text}"


def pictures_due(pictures, rate):
    """0-based picture due in each output frame k of a run: floor(k*r/R)."""
    return [k * rate // FPS for k in range(-(-pictures * FPS // rate))]


def check_clip_run(report, label, frames, start, end, s, t, judge_timing):
    source, target = s["from"], s["to"]
    window = range(start, end)
    shown = [i for i in window if frames[i].index >= 0]
    if not shown:
        report.check(f"{label}: the clip plays", [at(start, "no clip picture in the switch")])
        return
    first, last = shown[0], shown[-1]
    run = range(first, last + 1)
    sequence = " ".join(str(frames[i].index + 1) if frames[i].index >= 0 else "-"
                        for i in run)
    print(f"     {label}: pictures shown from recording frame {first}: {sequence}")

    before = [at(i, f"before the run: {frames[i].describe()}, expected {source} alone")
              for i in range(start, first)
              if frames[i].scene != source or frames[i].placeholder]
    report.check(f"{label}: {source} alone before the run", before)

    report.check(f"{label}: first frame of the run draws picture 1",
                 [] if frames[first].index == 0 else
                 [at(first, f"shows picture {frames[first].index + 1}")])

    order, previous = [], -1
    for i in run:
        if frames[i].index >= 0:
            if frames[i].index < previous:
                order.append(at(i, f"picture {frames[i].index + 1} after picture {previous + 1}"))
            previous = frames[i].index
    report.check(f"{label}: pictures in order", order)

    if t.get("matte"):
        check_matte(report, label, frames, run, source, target)
    else:
        check_cut_rule(report, label, frames, run, source, target, t)

    after = [at(i, f"after the last picture: {frames[i].describe()}, expected {target} alone")
             for i in range(last + 1, end)
             if frames[i].index >= 0 or frames[i].placeholder or frames[i].scene != target]
    report.check(f"{label}: clip layer empty after the last picture", after)

    check_timing(report, label, frames, first, last, end, s, t, judge_timing)


def check_cut_rule(report, label, frames, run, source, target, t):
    cut = []
    for i in run:
        f = frames[i]
        if f.index >= 0:
            want = target if f.index + 1 >= t["cut"] else source
            if f.scene != want:
                cut.append(at(i, f"picture {f.index + 1} over {f.scene or 'neither scene'}, "
                               f"expected {want} (cut at picture {t['cut']})"))
    report.check(f"{label}: cut rule ({target} under the clip from picture {t['cut']})", cut)

    alpha = [at(i, f"picture {frames[i].index + 1}: the transparent part does not show "
                 f"{frames[i].scene or 'a scene'} throughout")
             for i in run if frames[i].index >= 0 and frames[i].alpha_scene != frames[i].scene]
    report.check(f"{label}: alpha (the scene shows through the transparent part)", alpha)


def check_matte(report, label, frames, run, source, target):
    """The new scene left of the edge the drawn picture's matte puts, the old
    one right of it (columns next to the edge may blend)."""
    problems = []
    for i in run:
        f = frames[i]
        if f.index < 0:
            continue
        edge = (f.index + 1) / 25
        for c, got in enumerate(f.columns):
            x = (c + 0.5) / MATTE_COLUMNS
            if abs(x - edge) < 1.5 / MATTE_COLUMNS:
                continue
            want = target if x < edge else source
            if got != want:
                problems.append(at(i, f"picture {f.index + 1}: {got or 'neither scene'} at "
                                      f"x = {x:.3f}, expected {want} (matte edge {edge:.3f})"))
                break
    report.check(f"{label}: track matte ({target} where the matte is white, {source} where "
                 f"it is black)", problems)


def check_timing(report, label, frames, first, last, end, s, t, judge_timing,
                 shown_at=lambda f: f.index):
    """Picture due and length of a run; shown_at tells a frame's picture
    (0-based, -1 for none)."""
    due = pictures_due(t["pictures"], t["rate"])
    if not judge_timing:
        print(f"     {label}: picture due and length not judged: OBS stalled "
              f"{s['stalled_frames']} frame(s) during it (the switch is repeated)")
        return
    timing = []
    for k, want in enumerate(due):
        i = first + k
        got = shown_at(frames[i]) if i < end else -1
        if got != want:
            what = f"picture {got + 1}" if got >= 0 else "no clip picture"
            timing.append(at(i, f"output frame {k} of the run shows {what}, due picture "
                              f"{want + 1} (floor({k}*{t['rate']}/{FPS})+1)"))
    report.check(f"{label}: picture due in every frame ({t['rate']} fps clip on {FPS} fps)",
                 timing)
    length = last + 1 - first
    report.check(f"{label}: length {len(due)} frames ({t['pictures']} pictures at "
                 f"{t['rate']} fps)",
                 [] if length == len(due) and shown_at(frames[last]) == t["pictures"] - 1 else
                 [at(first, f"the clip shows for {length} frames, last picture "
                          f"{shown_at(frames[last]) + 1}")])
    if s["seconds"] is not None:
        clip_s = t["pictures"] / t["rate"]
        ok = clip_s - 0.05 <= s["seconds"] <= clip_s + 0.25
        report.check(f"{label}: OBS's transition lasts the clip ({clip_s * 1000:.0f} ms)",
                     [] if ok else [at(first, f"OBS reported {s['seconds'] * 1000:.0f} ms "
                                            f"from start to video end")],
                     f" (OBS: {s['seconds'] * 1000:.0f} ms)")


def mask_edge(frame, source, target):
    """Where the scenes meet in a frame of a clip that is the matte alone, in
    output pixels from the left: the target left of it and the source right of
    it in every row read, with no more than the blend between and the rows
    agreeing. 0 for the source alone, WIDTH for the target alone, None for
    anything else."""
    src, tgt = source[-1], target[-1]
    edges = []
    for row in frame.rows:
        left = len(row) - len(row.lstrip(tgt))
        right = len(row) - len(row.rstrip(src))
        if left + right > len(row):  # all one scene
            left, right = (len(row), 0) if row[0] == tgt else (0, len(row))
        if (len(row) - left - right) * MASK_STEP > MASK_BLEND:
            return None
        edges.append((left + len(row) - right) / 2 * MASK_STEP)
    if max(edges) - min(edges) > MASK_BLEND:
        return None
    return sum(edges) / len(edges)


def mask_picture(edge, pictures):
    """The matte picture (0-based) whose edge is nearest: picture n puts it at
    (n + 1) / 25 of the width; -1 for the source alone, `pictures` for the
    target alone."""
    if edge is None:
        return None
    if edge <= 0:
        return -1
    if edge >= WIDTH:
        return pictures
    return round(edge * 25 / WIDTH) - 1


def check_mask_run(report, label, frames, start, end, s, t, judge_timing):
    """A clip that is the matte alone: nothing of it drawn, and in each frame
    of its run the scenes meet where its matte picture puts the edge, the
    target on the white side; the source alone before, the target after."""
    source, target = s["from"], s["to"]
    pictures = t["pictures"]
    window = range(start, end)
    edge = {i: mask_edge(frames[i], source, target) for i in window}
    shown_at = {i: mask_picture(edge[i], pictures) for i in window}
    shown = [i for i in window if shown_at[i] is not None and 0 <= shown_at[i] < pictures]
    report.check(f"{label}: nothing of the clip is drawn (no clip picture, no placeholder)",
                 [at(i, frames[i].describe()) for i in window
                  if frames[i].index >= 0 or frames[i].placeholder])
    if not shown:
        report.check(f"{label}: the matte chooses between the scenes",
                     [at(start, "no frame of the switch shows both scenes at a matte edge")])
        return
    first, last = shown[0], shown[-1]
    sequence = " ".join(str(shown_at[i] + 1) if shown_at[i] is not None else "?"
                        for i in range(first, last + 1))
    print(f"     {label}: matte pictures from recording frame {first}: {sequence}")
    report.check(f"{label}: {source} alone before the run",
                 [at(i, f"before the run: {frames[i].describe()}, edge {edge[i]}, expected "
                        f"{source} alone")
                  for i in range(start, first) if shown_at[i] != -1 or frames[i].scene != source])
    report.check(f"{label}: first frame of the run applies matte picture 1",
                 [] if shown_at[first] == 0 else
                 [at(first, f"the edge is at x = {edge[first]:.0f}: matte picture "
                            f"{shown_at[first] + 1}")])
    problems, previous = [], -1
    for i in range(first, last + 1):
        n = shown_at[i]
        if n is None or not 0 <= n < pictures:
            problems.append(at(i, f"no edge of a matte picture (rows "
                                  f"{[r[::8] for r in frames[i].rows]})"))
        elif n < previous:
            problems.append(at(i, f"matte picture {n + 1} after {previous + 1}"))
        elif abs(edge[i] - (n + 1) * WIDTH / 25) > MASK_BLEND:
            problems.append(at(i, f"edge at x = {edge[i]:.0f}, matte picture {n + 1} puts "
                                  f"it at {(n + 1) * WIDTH / 25:.0f}"))
        else:
            previous = n
    report.check(f"{label}: track matte in every frame ({target} left of the edge, {source} "
                 f"right of it, pictures in order)", problems)
    report.check(f"{label}: {target} alone after the last matte picture",
                 [at(i, f"after the run: {frames[i].describe()}, edge {edge[i]}, expected "
                        f"{target} alone")
                  for i in range(last + 1, end)
                  if shown_at[i] != pictures or frames[i].scene != target])
    by_frame = {id(frames[i]): shown_at[i] for i in window}

    def picture_of(f):
        n = by_frame.get(id(f))
        return -1 if n is None else n

    check_timing(report, label, frames, first, last, end, s, t, judge_timing, picture_of)


def split_runs(frames, shown):
    """The shown frames split into runs: a run ends where the picture goes back."""
    runs, previous = [], None
    for i in shown:
        if previous is None or frames[i].index < frames[previous].index or i != previous + 1:
            runs.append([])
        runs[-1].append(i)
        previous = i
    return runs


def reference_moved(frames, start, end):
    """Whether OBS's own fade drew a blend of the scenes in its window: in some
    OBS releases obs-websocket's T-bar starts and cancels the switch at each
    position, so the fade never leaves the program scene."""
    return any(frames[i].scene is None for i in range(start, end))


def check_reference_tbar(frames, start, end, s):
    moved = reference_moved(frames, start, end)
    print(f"     OBS's {s['transition']} moved by the T-bar ({s['from']} -> {s['to']}): "
          f"{'blends the scenes' if moved else 'never leaves ' + s['from']}, "
          f"{'ends the switch' if s['ended'] else 'sends no end of the switch'}, "
          f"program after the release: {s['program_after']}")
    return moved


def tbar_hold(s, position):
    """The recording frames where the switch's time has arrived at the T-bar's
    position: from TBAR_ARRIVAL frames after its request to the next request."""
    marks = s["marks"]
    n = next(i for i, m in enumerate(marks) if m["position"] == position)
    return range(marks[n]["frame"] + TBAR_ARRIVAL, marks[n + 1]["frame"])


def source_alone(frames, span, scene):
    """Problems where a frame of the span is not the scene alone."""
    return [at(i, f"{frames[i].describe()}, expected {scene} alone") for i in span
            if frames[i].index >= 0 or frames[i].placeholder or frames[i].scene != scene]


def check_tbar_run(report, label, frames, start, end, s, t, moved):
    """The T-bar's switch: picture 1 when it first moves, the old scene alone
    while it goes back to 0 and there (OBS eases the time back over several
    frames: the first of them begins a run, as any step back does, and the
    rest take the switch back), the run begun again from picture 1 where
    it leaves 0 and played to its end, the cut rule in each run, the target
    alone until it is released, and then the switch ended as OBS's own fade
    ended it. Where OBS holds the switch at its start however the T-bar
    moves (its own fade never leaves the old scene), the old scene alone
    throughout."""
    source, target = s["from"], s["to"]
    report.check(f"{label}: the program once the T-bar is released is the one OBS's "
                 f"{TBAR_REFERENCE} leaves ({s['reference_program']})",
                 [] if s.get("program_after") == s["reference_program"] else
                 [f"OBS's program scene is {s.get('program_after')!r}"])
    report.check(f"{label}: OBS ends the switch as it ends its {TBAR_REFERENCE}",
                 [] if s["ended"] == s["reference_ended"] else
                 [f"switch ended: {s['ended']}, {TBAR_REFERENCE}'s: {s['reference_ended']}"])
    # The release is noted a frame or two before the output takes it.
    release = s["marks"][-1]["frame"]
    after = s["reference_program"]
    if not moved:
        # The switch never leaves t = 0: it has not begun. Its first frame
        # alone may show picture 1 over the old scene: at t = 0 libobs tells
        # it from an automatic switch's first frame in no way, and that one
        # must show picture 1 (a frame OBS lagged in is recorded again).
        span = range(start, release)
        first = next((i for i in span if frames[i].index >= 0), None)
        allowed = set()
        while (first is not None and first in span and len(allowed) <= s["stalled_frames"]
               and frames[first].index == 0 and frames[first].scene == source):
            allowed.add(first)
            first += 1
        report.check(f"{label}: {source} alone until the release (no clip picture after the "
                     f"switch's first frame, no cut), as OBS's {TBAR_REFERENCE} shows it: this "
                     f"OBS holds a T-bar switch from obs-websocket at its start",
                     source_alone(frames, [i for i in span if i not in allowed], source))
        report.check(f"{label}: {after} alone after the release",
                     source_alone(frames, range(release + 3, end), after))
        return
    shown = [i for i in range(start, end) if frames[i].index >= 0]
    if not shown:
        report.check(f"{label}: the clip plays", [at(start, "no clip picture in the switch")])
        return
    runs = split_runs(frames, shown)
    for n, run in enumerate(runs):
        sequence = " ".join(str(frames[i].index + 1) for i in run)
        print(f"     {label}: run {n + 1} from recording frame {run[0]}: {sequence}")
    zero = tbar_hold(s, 0.0)
    # The first request after the one to 0 takes the T-bar forward again.
    forward = zero.stop
    back = zero.start - TBAR_ARRIVAL
    first = runs[0][0]
    report.check(f"{label}: {source} alone before the T-bar moves",
                 [at(i, f"{frames[i].describe()}, expected {source} alone")
                  for i in range(start, first)
                  if frames[i].scene != source or frames[i].placeholder])
    report.check(f"{label}: the first run begins with picture 1",
                 [] if frames[first].index == 0 else
                 [at(first, f"shows picture {frames[first].index + 1}")])
    report.check(f"{label}: {source} alone while the T-bar is back at 0 (no clip picture, "
                 f"no cut)", source_alone(frames, zero, source))
    # While OBS eases the time back: the first run stops, and no more than the
    # first frame back (recorded again where OBS stalled then) shows picture 1.
    n = next(i for i, m in enumerate(s["marks"]) if m["position"] == 0.0)
    stalled_back = s["marks"][n + 1]["stalls"] - s["marks"][n]["stalls"]
    slack = TBAR_TAKEN_SLACK + stalled_back
    going_back = []
    if runs[0][0] < back and runs[0][-1] > back + slack:
        going_back.append(at(runs[0][-1], f"the first run still plays {runs[0][-1] - back} "
                                          f"frames after the T-bar went back"))
    back_runs = [run for run in runs if back <= run[0] < forward - 2]
    going_back += [at(i, f"picture {frames[i].index + 1} while the T-bar goes back")
                   for run in back_runs for i in run if frames[i].index != 0]
    in_back_runs = {i for run in back_runs for i in run}
    going_back += source_alone(frames, [i for i in range(max(back, runs[0][-1] + 1), zero.start)
                                        if i not in in_back_runs], source)
    shown_back = sum(len(run) for run in back_runs)
    if shown_back > 1 + stalled_back:
        going_back.append(at(back_runs[0][0], f"{shown_back} frames of the clip while the "
                                              f"T-bar goes back"))
    report.check(f"{label}: {source} alone while the T-bar goes back to 0 (after at most "
                 f"the first frame back)", going_back)
    again = []
    # The request is noted a frame or two before the output takes it.
    later = [run for run in runs if run[0] >= forward - 2]
    if not later:
        again.append(at(forward, f"no run of the clip after the T-bar left 0 (it went back "
                                 f"at recording frame {back})"))
    else:
        second = later[0][0]
        if frames[second].index != 0:
            again.append(at(second, f"the run after the T-bar left 0 begins with picture "
                                    f"{frames[second].index + 1}"))
        last_picture = frames[later[0][-1]].index
        if last_picture != t["pictures"] - 1 and s["stalled_frames"] > 0:
            # Output frames OBS skipped still count on the clip's timeline,
            # so a stall near the end can skip the last pictures.
            print(f"     {label}: the run after 0 ends at picture {last_picture + 1}; OBS "
                  f"stalled {s['stalled_frames']} frame(s) during the switch, so its end "
                  f"is not judged")
        elif last_picture != t["pictures"] - 1:
            again.append(at(later[0][-1], f"the run after 0 ends at picture "
                                          f"{last_picture + 1}, expected {t['pictures']}"))
    report.check(f"{label}: forward from 0 again, the run begins again with picture 1 "
                 f"and plays to the clip's end", again)
    for n, run in enumerate(runs):
        check_cut_rule(report, f"{label} run {n + 1}", frames, range(run[0], run[-1] + 1),
                       source, target, t)
    last = shown[-1]
    report.check(f"{label}: {target} alone after the last picture until the release",
                 source_alone(frames, range(last + 1, min(release, end)), target))
    report.check(f"{label}: {after} alone after the release",
                 source_alone(frames, range(release + 3, end), after))


def check_placeholder_run(report, label, frames, start, end, s, judge_timing):
    source, target = s["from"], s["to"]
    shown = [i for i in range(start, end) if frames[i].placeholder]
    if not shown:
        report.check(f"{label}: placeholder shown", [at(start, "no placeholder in the switch")])
        return
    first, last = shown[0], shown[-1]
    report.check(f"{label}: {source} alone before the placeholder",
                 [at(i, frames[i].describe()) for i in range(start, first)
                  if frames[i].scene != source or frames[i].index >= 0])
    report.check(f"{label}: placeholder over {target} throughout",
                 [at(i, frames[i].describe()) for i in range(first, last + 1)
                  if not frames[i].placeholder or frames[i].scene != target
                  or frames[i].index >= 0])
    report.check(f"{label}: {target} alone after the placeholder",
                 [at(i, frames[i].describe()) for i in range(last + 1, end)
                  if frames[i].placeholder or frames[i].scene != target
                  or frames[i].index >= 0])
    count = last + 1 - first
    want = PLACEHOLDER_MS * FPS // 1000
    # OBS's frame interval is a whole number of nanoseconds (16666666 ns), so
    # a transition of 3000 ms ends in the 181st frame, not the 180th. A stall
    # outputs the frame it held up once more, so it can only lengthen the run,
    # by at most the frames it stalled.
    extra = 1 if judge_timing else 1 + s["stalled_frames"]
    note = "" if judge_timing else f", {s['stalled_frames']} stalled"
    report.check(f"{label}: placeholder for {PLACEHOLDER_MS} ms",
                 [] if want <= count <= want + extra else
                 [at(first, f"shown for {count} frames, expected {want} to {want + extra}")],
                 f" ({count} frames{note})")


def check_cut(report, label, frames, start, end, s):
    problems = [at(i, frames[i].describe()) for i in range(start, end)
                if frames[i].index >= 0 or frames[i].placeholder
                or frames[i].scene not in (s["from"], s["to"])]
    if frames[end - 1].scene != s["to"]:
        problems.append(at(end - 1, f"{frames[end - 1].describe()}, expected {s['to']}"))
    report.check(f"{label}: plain cut, nothing of the module", problems)


def frames_check(work):
    with open(os.path.join(work, "transitions.json")) as f:
        trs = json.load(f)
    with open(os.path.join(work, "switches.json")) as f:
        record = json.load(f)
    frames = read_frames(record["recording"])
    switches = record["switches"]
    print(f"     {len(frames)} frames recorded; obs-websocket {record['websocket']}")
    report = Report(work)
    # Each switch owns the recording from a few frames before its request to
    # a few frames before the next one's.
    starts = [max(s["request_frame"] - 5, 0) for s in switches] + [len(frames)]
    clean = set()
    moved = True
    for n, s in enumerate(switches):
        start, end = starts[n], min(starts[n + 1], len(frames))
        if s.get("reference"):
            moved = check_reference_tbar(frames, start, end, s)
            continue
        if s.get("retry"):
            label = f"cut back to {s['to']} before repeating switch {s['before'] + 1}"
        else:
            how = {"current": "current transition", "tbar": "Studio Mode's T-bar"}.get(
                s["how"], f"override of {s['to']}")
            label = (f"switch {s['step'] + 1} ({s['transition']} as {how}, "
                     f"{s['from']} -> {s['to']})")
            if s["attempt"]:
                label += f" attempt {s['attempt'] + 1}"
        if end - start < SETTLE_FRAMES:
            report.check(label, [at(start, f"only {end - start} frames recorded for it")])
            continue
        t = trs.get(s["transition"])
        stalled = s["stalled_frames"] > 0
        # Only the clip runs' picture due and length need a run without stalls.
        timed = t is not None and not t.get("placeholder")
        # A T-bar switch is judged on order and runs, not on timing.
        if (not stalled or not timed or s["how"] == "tbar") and not s.get("retry"):
            clean.add(s["step"])
        if s["how"] == "tbar":
            check_tbar_run(report, label, frames, start, end, s, t, moved)
        elif t is None:
            check_cut(report, label, frames, start, end, s)
        elif t.get("placeholder"):
            check_placeholder_run(report, label, frames, start, end, s, not stalled)
        elif t.get("matte") == "mask":
            check_mask_run(report, label, frames, start, end, s, t, not stalled)
        else:
            check_clip_run(report, label, frames, start, end, s, t, not stalled)
    missing = sorted({s["step"] for s in switches if "step" in s} - clean)
    load = open("/proc/loadavg").read().split()[0]
    report.check("timing judged: every switch has a run without OBS stalls",
                 [f"switch {m + 1}: OBS's output stalled in all {ATTEMPTS} attempts "
                  f"(render or encoder lag; load average now {load}), so its picture "
                  f"due and length were not judged" for m in missing])
    return report.close("frames")


# ---------------------------------------------------------------- log


def module_messages(source_root):
    """Patterns of every warning and error text the module and its engine log."""
    call = re.compile(r'(?:(?:blog|quorvel_log|log_failure)\(\s*LOG_(?:WARNING|ERROR)|'
                      r'av_log\(\s*nullptr,\s*AV_LOG_(?:WARNING|ERROR|FATAL|PANIC))\s*,\s*'
                      r'"((?:[^"\\]|\\.)*)"', re.S)
    patterns = []
    for folder in ("plugin", "engine"):
        for name in sorted(os.listdir(os.path.join(source_root, folder))):
            if not name.endswith(".cpp"):
                continue
            with open(os.path.join(source_root, folder, name)) as f:
                for text in call.findall(f.read()):
                    text = text.replace("\\n", "").strip()
                    pieces = re.split(r"%[-+ #0-9.]*(?:ll|l|z|h)?[diuxXsfgcp]", text)
                    # A text made mostly of fields ("%s in %s (%s)") would
                    # match anybody's line: only texts with words of their own.
                    if max(len(p.strip()) for p in pieces) < 10:
                        continue
                    patterns.append(re.compile(".*".join(re.escape(p) for p in pieces)))
    return patterns


# The two bad clips of the stage make the module say so, once per probe.
EXPECTED_WARNINGS = ["Couldn't open quorvel video file"]
# What the module puts before each of its lines.
MODULE_PREFIX = "[quorvel-transition] "


def log_check(stdout_path, source_root):
    with open(stdout_path, errors="replace") as f:
        lines = f.read().splitlines()
    patterns = module_messages(source_root)
    report = Report(os.path.dirname(os.path.abspath(stdout_path)))
    problems, expected = [], 0
    for n, line in enumerate(lines, 1):
        level = line.split(":", 1)[0]
        if level not in ("warning", "error"):
            continue
        text = line.split(":", 1)[1].strip()
        ours = "quorvel" in text.lower() or any(p.search(text) for p in patterns)
        if not ours:
            continue
        # The text is followed by the clip and FFmpeg's reason.
        said = text[len(MODULE_PREFIX):] if text.startswith(MODULE_PREFIX) else text
        if level == "warning" and any(said.startswith(w) for w in EXPECTED_WARNINGS):
            expected += 1
            continue
        problems.append(f"log line {n}: {line}")
    # The engine logs through FFmpeg, whose own handler writes to stderr
    # without a level; only warning and error texts are in the patterns.
    stderr_path = os.path.join(os.path.dirname(os.path.abspath(stdout_path)), "obs.err")
    if os.path.exists(stderr_path):
        with open(stderr_path, errors="replace") as f:
            for n, line in enumerate(f.read().splitlines(), 1):
                if any(p.search(line) for p in patterns):
                    problems.append(f"stderr line {n}: {line}")
    report.check("log: no error or warning from the module", problems,
                 f" (besides {expected} expected for the bad clips)")
    report.check("log: the bad clips were reported",
                 [] if expected else ["no \"Couldn't open quorvel video file\""])
    loaded = any(re.search(r"^info:\s+quorvel-transition\.so$", l) for l in lines)
    report.check("log: the module was loaded from the user's plug-in folder",
                 [] if loaded else ["quorvel-transition.so is not among the modules"])
    leaks = [l for l in lines if "Number of memory leaks:" in l]
    report.check("log: Number of memory leaks: 0",
                 [] if leaks and leaks[-1].endswith("Number of memory leaks: 0") else
                 [leaks[-1] if leaks else "OBS did not report its leaks"])
    return report.close("log")


def main(argv):
    command, args = argv[1] if len(argv) > 1 else "", argv[2:]
    if command == "setup" and len(args) == 5:
        setup(*args)
    elif command == "drive" and len(args) == 3:
        drive(*args)
    elif command == "close" and len(args) == 1:
        close(args[0])
    elif command == "frames" and len(args) == 1:
        return 0 if frames_check(args[0]) else 1
    elif command == "log" and len(args) == 2:
        return 0 if log_check(*args) else 1
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
