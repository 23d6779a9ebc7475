#!/usr/bin/env bash
# Takes the README's pictures (docs/screenshots/*.png) of the application in
# build/, on a private X display beside a private sound server, with a local
# stand-in for the chat service and the voice-pack host. Run it after a build
# (scripts/app.sh or scripts/test.sh); it needs port 8443 free, so run it in a
# network namespace of its own when the application is open:
#   unshare -n bash -c 'ip link set lo up; scripts/screenshots.sh'
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/bootstrap.sh --screenshots
[[ -x build/bin/pellora ]] || { echo "screenshots: build the application first (scripts/app.sh)" >&2; exit 1; }

# The rest runs on a private display, beside a private sound server and in a
# private D-Bus session with an unlocked keyring of its own under a fresh HOME.
if [[ -z ${PELLORA_SCREENSHOTS_INSIDE:-} ]]; then
  export PELLORA_SCREENSHOTS_INSIDE=1
  exec tests/support/with-display.sh -s "-screen 0 1280x1000x24" \
    tests/support/with-pulse.sh tests/support/with-keyring.sh "$0" "$@"
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/pellora-screenshots-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# The stand-in services: a streamed reply for every chat, a short answer for
# the connection test, and a voice pack that trickles in.
python3 - "$scratch/port" <<'PY' &
import http.server, json, sys, time

REPLY = ["Sounds ", "like a lovely ", "day! ", "What did you ", "do in the park?",
         "\nTip: say \"I went to the park yesterday.\""]

class Service(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        request = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        if not request.get("stream"):
            body = json.dumps({"model": request["model"], "choices": [{"index": 0, "finish_reason": "stop",
                               "message": {"role": "assistant", "content": "OK"}}],
                               "usage": {"prompt_tokens": 9, "completion_tokens": 1, "total_tokens": 10}}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        for piece in REPLY:
            delta = {"choices": [{"index": 0, "delta": {"content": piece}}]}
            self.wfile.write(f"data: {json.dumps(delta)}\n\n".encode())
            self.wfile.flush()
            time.sleep(0.15)
        self.wfile.write(b"data: [DONE]\n\n")

    def do_GET(self):
        total = 612 * 1024 * 1024
        self.send_response(200)
        self.send_header("Content-Type", "application/zip")
        self.send_header("Content-Length", str(total))
        self.end_headers()
        try:
            for _ in range(total // 65536):
                self.wfile.write(bytes(65536))
                time.sleep(0.005)
        except OSError:
            pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Service)
with open(sys.argv[1], "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
PY
pids+=($!)
for _ in $(seq 100); do [[ -s $scratch/port ]] && break; sleep 0.1; done
service=http://127.0.0.1:$(cat "$scratch/port")

# The tests' tiny recognition model, bundled with a copy of the resources,
# gives the microphone button something to listen with while the voice pack
# is still to be installed.
cp -r build/share/pellora "$scratch/resources"
mkdir -p "$scratch/resources/models"
cp build/tests/models/ggml-hello.bin "$scratch/resources/models/ggml-tiny.en.bin"

PELLORA_RESOURCES=$scratch/resources PELLORA_CHAT_BASE_URL=$service PELLORA_VOICE_PACK_URL=$service/voice-pack-v1.zip \
  build/bin/pellora >"$scratch/app.log" 2>&1 &
pids+=($!)
window=$(xdotool search --sync --onlyvisible --name '^佩洛拉' | head -1)
for _ in $(seq 200); do
  grep -qs pageReady "$XDG_DATA_HOME/Pellora/stt_log.txt" && break
  sleep 0.1
done

out=$root/docs/screenshots
mkdir -p "$out"
# shoot NAME [SECONDS [WINDOW]]: waits, then captures the window (the main one by default).
shoot() {
  sleep "${2:-0.5}"
  import -window "${3:-$window}" "$out/$1.png"
  echo "screenshots: $out/$1.png" >&2
}
# Places are the page's own, in the window's fixed-width column.
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; }
type_line() { xdotool type --window "$window" --delay 20 "$1"; xdotool key --window "$window" Return; }


# The settings: a key saved (Enter) and tested.
click 400 50
click 215 171
xdotool type --window "$window" --delay 20 "sk-0123456789abcdef"
xdotool key --window "$window" Return
click 135 290
shoot settings 1.5

# The voice pack on its way in.
xdotool mousemove --window "$window" 215 600 click 5 click 5 click 5 click 5 click 5
click 72 731
shoot voice-pack 2
xdotool key --window "$window" Escape

# The conversation, while the reply is read aloud.
click 205 840
type_line "I go to the park yesterday with my friend."
shoot chat 2.5

# Holding the microphone button: the first time, the application asks, and
# that hold is over; answered, the next hold listens.
xdotool mousemove --window "$window" 33 840 mousedown 1
question=$(xdotool search --sync --onlyvisible --name '麦克风' | head -1)
shoot microphone-question 0.5 "$question"
xdotool mouseup 1
xdotool key --window "$question" Return  # 好
sleep 0.5
xdotool mousemove --window "$window" 33 840 mousedown 1
shoot listening 3  # the first sound from the virtual microphone may take two seconds
xdotool mouseup 1
sleep 1
