// The control panel's logic: polls the application object for its status
// every 2 s and turns the page's buttons into calls on it.
//
// The application object is window.orvelo.App: bound by the desktop shell, or
// installed by api-shim.js when a browser loads the page from orvelo-server.
// The preview card plays the stream from window.orvelo.PreviewURL, which the
// desktop shell's bridge or api-shim.js sets; where nothing offers a stream
// the card is not shown.
// Texts are written with \u escapes so that this file stays plain ASCII.
"use strict";

const POLL_MS = 2000;
const TOAST_MS = 2600;
const DASH = "\u2014";
const TEXT_WAITING = "Comprobando servidor\u2026";
const TEXT_RUNNING = "Servidor activo";
const TEXT_FAILED = "Motor RTMP no disponible";
const TEXT_NO_CONNECTION = "Sin conexi\u00f3n con la aplicaci\u00f3n";
const TEXT_GENERIC_ERROR = "Ha ocurrido un error";
const TEXT_NO_SIGNAL = "Sin se\u00f1al";
const TEXT_LIVE = "En directo";
// The publish card's pill when no stream tells its real form.
const TEXT_FORMAT = "H.264 \u00b7 1080p60";
// How long the server may run without ever seeing the drone before the
// panel says what to check.
const HINT_AFTER_MS = 20000;

// The live preview: fragmented MP4 played through Media Source Extensions.
const PREVIEW_HIDDEN_KEY = "orvelo.previewHidden";
// Further behind the newest picture than this, the preview jumps to it.
const PREVIEW_BEHIND_S = 1;
const PREVIEW_JUMP_TO_S = 0.2;  // that far before the newest picture
// Picture kept behind the playing position, and how much more before it is cut.
const PREVIEW_KEEP_S = 6;
const PREVIEW_TRIM_S = 6;
// The most the buffer holds whatever playback does (a player whose play() was
// refused never moves): past it, all but the newest PREVIEW_KEEP_S is cut.
const PREVIEW_MAX_HELD_S = 30;
// No bytes for this long: the stream stopped, and the last picture is marked.
const PREVIEW_STALL_MS = 1500;
// Waits before connecting again, longer after each failure in a row.
const PREVIEW_RETRY_MS = [500, 1000, 2000, 4000];
const PREVIEW_UNSUPPORTED_RETRY_MS = 15000;
const TEXT_PREVIEW_FROZEN = "Imagen congelada \u00b7 sin se\u00f1al";
const TEXT_PREVIEW_UNSUPPORTED = "La vista previa no puede mostrar este formato";
// The media server that runs is not Orvelo's own, which alone serves a preview.
const TEXT_PREVIEW_UNAVAILABLE = "La vista previa no est\u00e1 disponible con este servidor RTMP";

const preview = {
  session: 0,        // counts connections; a stale one sees it changed and stops
  controller: null,  // aborts the connection under way, if any
  retryTimer: null,
  failures: 0,
  lastBytes: 0,      // when the connection under way last brought bytes
  shown: false,      // a picture has played since the card was shown
  // The latest connection's SourceBuffer: in sequence mode its timestampOffset
  // is the video's time less the stream's (what measurements of delay read).
  buffer: null,
  hiddenFallback: false,  // the setting, where the page has no storage
  droneLive: false,  // the latest status said the drone's stream is live
  frozenAnnounced: false,  // screen readers were told of a frozen picture
};

// Whether the device-address field has been filled from a status (once only,
// so that the poll never overwrites what the user is typing).
let deviceLoaded = false;
// Since when the server has been seen running (0: not running), and whether a
// publisher has been seen since then.
let runningSince = 0;
let signalSeen = false;
// The pending timer that hides the toast.
let toastTimer = null;

function $(id) {
  return document.getElementById(id);
}

// Looked up at every call; the page keeps no reference to it.
function backend() {
  return window.orvelo.App;
}

function hasDeviceSetting() {
  const app = window.orvelo && window.orvelo.App;
  return !!app && typeof app.SetRemoteURL === "function";
}

// Puts the toast where it can be seen: inside the QR dialog while that is
// open (a modal dialog and its backdrop cover everything else), else back at
// the end of the body.
function placeToast() {
  const toast = $("toast");
  const dialog = $("qrDialog");
  const host = dialog.open ? dialog : document.body;
  if (toast.parentNode !== host) {
    host.appendChild(toast);
  }
  return toast;
}

function showToast(message) {
  const toast = placeToast();
  toast.textContent = message;
  toast.classList.add("show");
  if (toastTimer !== null) {
    clearTimeout(toastTimer);
  }
  toastTimer = setTimeout(function () {
    toastTimer = null;
    toast.classList.remove("show");
  }, TOAST_MS);
}

// The text to show for a failure: the shell rejects with plain text, the shim
// with an Error object.
function errorText(error) {
  if (typeof error === "string") {
    return error !== "" ? error : TEXT_GENERIC_ERROR;
  }
  if (error !== null && error !== undefined && error.message) {
    return String(error.message);
  }
  return TEXT_GENERIC_ERROR;
}

// A status field as text; an absent key counts as empty.
function field(status, key) {
  const value = status[key];
  if (value === undefined || value === null) {
    return "";
  }
  return String(value);
}

// Writes the badge only when it changes: it is a live region, and a screen
// reader repeats whatever is written into it.
function setBadge(stateClass, text) {
  const badge = $("serviceState");
  const strong = badge.querySelector("strong");
  const className = "state " + stateClass;
  if (badge.className !== className) {
    badge.className = className;
  }
  if (strong.textContent !== text) {
    strong.textContent = text;
  }
}

// Shows a status value; the box may cut it short, so its whole text is also
// the tooltip.
function setValue(id, text) {
  const el = $(id);
  el.textContent = text;
  el.title = text;
}

// A number in the panel's Spanish form: decimal comma, at most `digits` decimals.
function number(value, digits) {
  return new Intl.NumberFormat("es-ES", { maximumFractionDigits: digits, useGrouping: false }).format(value);
}

// The stream object of a status, or null when it is absent or unknown.
function streamOf(status) {
  const stream = status.stream;
  return stream !== null && typeof stream === "object" ? stream : null;
}

// "En directo \u00b7 1920\u00d71080 \u00b7 30 fps \u00b7 6,1 Mbit/s", "Sin se\u00f1al", or a dash
// while the server does not run or its state is unknown.
function signalText(running, stream) {
  if (!running || stream === null) {
    return DASH;
  }
  if (stream.live !== true) {
    return TEXT_NO_SIGNAL;
  }
  const parts = [TEXT_LIVE];
  const video = stream.video;
  if (video && video.width > 0 && video.height > 0) {
    parts.push(video.width + "\u00d7" + video.height);
  }
  if (video && video.fps > 0) {
    parts.push(number(video.fps, 2) + " fps");
  }
  if (stream.bitrate_kbps > 0) {
    parts.push(number(stream.bitrate_kbps / 1000, 1) + " Mbit/s");
  }
  return parts.join(" \u00b7 ");
}

// "H.264 \u00b7 1080p30" for a live stream whose form is known.
function formatText(stream) {
  const video = stream && stream.live === true ? stream.video : null;
  if (!video || !video.codec || !(video.height > 0)) {
    return TEXT_FORMAT;
  }
  return video.codec + " \u00b7 " + video.height + "p" + (video.fps > 0 ? number(Math.round(video.fps), 0) : "");
}

// The hint under the badge: shown once the server has run for a while and no
// drone has published to it since it started.
function updateHint(running, stream, serverUrl) {
  const now = Date.now();
  if (!running) {
    runningSince = 0;
    signalSeen = false;
  } else if (runningSince === 0) {
    runningSince = now;
  }
  if (stream !== null && stream.live === true) {
    signalSeen = true;
  }
  const hint = $("signalHint");
  const show = running && stream !== null && !signalSeen && now - runningSince >= HINT_AFTER_MS;
  if (show) {
    const match = /:(\d+)\/live$/.exec(serverUrl);
    const port = match ? " " + match[1] : "";
    const text = "\u00bfNo llega la se\u00f1al del dron? Revisa en la app del dron la URL del servidor y la " +
      "stream key, que el m\u00f3vil y este equipo est\u00e9n en la misma red wifi, y que el cortafuegos " +
      "del equipo permita conexiones al puerto RTMP" + port + ".";
    if (hint.textContent !== text) {
      hint.textContent = text;
    }
  }
  if (hint.hidden === show) {
    hint.hidden = !show;
  }
}

// Reads the status and shows it. Never fails: a failed call, an empty answer
// or a broken record marks the badge as disconnected and keeps the rest.
async function refresh() {
  try {
    const status = await backend().GetStatus();
    if (status === null || typeof status !== "object") {
      throw undefined;
    }
    const running = status.running === true;
    const error = field(status, "error");
    const key = field(status, "stream_key");
    const ip = field(status, "local_ip");
    const version = field(status, "version");
    const remote = field(status, "remote_url");

    let stateClass = "loading";
    let stateText = TEXT_WAITING;
    if (running) {
      stateClass = "running";
      stateText = TEXT_RUNNING;
    } else if (error !== "") {
      stateClass = "error";
      stateText = TEXT_FAILED;
    }
    setBadge(stateClass, stateText);

    setValue("engineStatus", running ? "Activo" : "Detenido");
    setValue("keyStatus", key !== "" ? key : DASH);
    setValue("errorStatus", error !== "" ? error : DASH);
    setValue("ipStatus", ip !== "" ? ip : "No detectada");
    const stream = streamOf(status);
    setValue("signalStatus", signalText(running, stream));
    setValue("viewersStatus", running && stream !== null && stream.readers >= 0 ? String(stream.readers) : DASH);
    $("formatPill").textContent = formatText(running ? stream : null);
    // A drone that is back need not wait out the preview's next try; a drone that
    // stays live leaves the tries to their back-off.
    const live = running && stream !== null && stream.live === true;
    if (live && !preview.droneLive && $("previewFrame").dataset.state !== "unsupported") {
      startPreview();
    }
    preview.droneLive = live;
    updateHint(running, stream, field(status, "server_url"));
    $("serverUrl").value = field(status, "server_url");
    $("streamKey").value = key;
    $("playUrl").value = field(status, "rtmp_play");
    $("versionStatus").textContent = version !== "" ? version : DASH;
    $("startButton").disabled = running;
    $("stopButton").disabled = !running;

    if (hasDeviceSetting()) {
      $("deviceMode").textContent = remote !== "" ? "Equipo remoto" : "Motor local";
      if (!deviceLoaded) {
        $("deviceUrl").value = remote;
        deviceLoaded = true;
      }
    }
  } catch (failure) {
    setBadge("error", TEXT_NO_CONNECTION);
    setValue("errorStatus", errorText(failure));
  }
}

// The preview's stream, as the program or the shim names it; null when none is offered.
function previewURL() {
  const named = window.orvelo && window.orvelo.PreviewURL;
  return typeof named === "string" && named !== "" ? named : null;
}

function previewHidden() {
  try {
    return window.localStorage.getItem(PREVIEW_HIDDEN_KEY) === "1";
  } catch (ignored) {
    return preview.hiddenFallback;
  }
}

function rememberPreviewHidden(hidden) {
  preview.hiddenFallback = hidden;
  try {
    if (hidden) {
      window.localStorage.setItem(PREVIEW_HIDDEN_KEY, "1");
    } else {
      window.localStorage.removeItem(PREVIEW_HIDDEN_KEY);
    }
  } catch (ignored) {
    // Remembered for this page only.
  }
}

// "waiting" (nothing arrives: "Sin se\u00f1al"), "playing", "frozen" (the
// last picture under a mark) or "unsupported".
function setPreviewState(state, note) {
  const frame = $("previewFrame");
  if (frame.dataset.state !== state) {
    frame.dataset.state = state;
  }
  const el = $("previewNote");
  if (el.textContent !== note) {
    el.textContent = note;
  }
  // A drone that drops and comes back again and again would have the frozen
  // picture read out at every drop: it is said once.
  if (state === "frozen" && !preview.frozenAnnounced) {
    preview.frozenAnnounced = true;
    $("previewAnnounce").textContent = note;
  }
}

// Resolves once the buffer has taken an append or a removal; rejects when it failed.
function bufferUpdated(buffer) {
  return new Promise(function (resolve, reject) {
    function done(event) {
      buffer.removeEventListener("updateend", done);
      buffer.removeEventListener("error", done);
      if (event.type === "error") {
        reject(new PreviewEnded("el navegador no acepta la vista previa"));
      } else {
        resolve();
      }
    }
    buffer.addEventListener("updateend", done);
    buffer.addEventListener("error", done);
  });
}

// Jumps to the newest picture when playback lags behind it, and lets go of
// what lies well behind the playing position. It jumps only once the picture
// has moved on from where it began: a jump is a seek, and WebKitGTK's player,
// sought while it is still setting up its decoders, can hang the whole page.
async function keepNearLive(video, buffer) {
  const ranges = buffer.buffered;
  if (ranges.length === 0) {
    return;
  }
  const start = ranges.start(0);
  const last = ranges.length - 1;
  const end = ranges.end(last);
  const running = video.currentTime > start && !video.seeking;
  if (running && end - video.currentTime > PREVIEW_BEHIND_S) {
    video.currentTime = Math.max(ranges.start(last), end - PREVIEW_JUMP_TO_S);
  }
  if (video.currentTime - start > PREVIEW_KEEP_S + PREVIEW_TRIM_S) {
    buffer.remove(start, video.currentTime - PREVIEW_KEEP_S);
    await bufferUpdated(buffer);
  } else if (end - start > PREVIEW_MAX_HELD_S) {
    buffer.remove(start, end - PREVIEW_KEEP_S);
    await bufferUpdated(buffer);
  }
}

// The end of a preview connection that the page expects: the network's
// failure, a stop, or a piece that the browser refused.
class PreviewEnded extends Error {}

// Waits for `promise` of the network; its failure ends the connection.
async function fromNetwork(promise) {
  try {
    return await promise;
  } catch (error) {
    throw new PreviewEnded(String(error && error.message));
  }
}

// The stream's bytes as a body that comes as it is made (orvelo-server's).
async function* streamedPieces(body) {
  const reader = body.getReader();
  while (true) {
    const chunk = await fromNetwork(reader.read());
    if (chunk.done) {
      return;
    }
    yield chunk.value;
  }
}

// The stream's bytes asked for piece by piece at `next`, each answer whole (the
// desktop window's: its web view reads every answer whole before the page sees
// it). An answer may be empty when nothing came; the stream is over at the
// first answer that is not a success. The first piece is asked for at once,
// while the page sets up its player, and each next one while the one before
// is being appended.
function pulledPieces(next, signal) {
  const ask = function () {
    const answer = fromNetwork(fetch(next, { cache: "no-store", signal: signal }));
    answer.catch(function () {});  // a connection left unread is no fault
    return answer;
  };
  let pending = ask();
  return (async function* () {
    while (true) {
      const answer = await pending;
      if (!answer.ok) {
        return;
      }
      const bytes = new Uint8Array(await fromNetwork(answer.arrayBuffer()));
      pending = ask();
      yield bytes;
    }
  })();
}

// One connection: plays the stream until it ends, fails or the session is
// stopped. Resolves with "ended" or "unsupported".
async function playPreview(session, signal) {
  const response = await fromNetwork(fetch(previewURL(), { cache: "no-store", signal: signal }));
  if (response.status === 415) {
    return "unsupported";
  }
  if (response.status === 501) {
    return "unavailable";
  }
  if (!response.ok || !response.body) {
    return "ended";
  }
  let type = response.headers.get("Content-Type") || "";
  let pieces;
  if (type.startsWith("application/json")) {
    // {"type", "next"}: the stream is to be asked for in pieces.
    const opened = await fromNetwork(response.json());
    type = String(opened.type);
    pieces = pulledPieces(String(opened.next), signal);
  } else {
    pieces = streamedPieces(response.body);
  }
  if (!window.MediaSource || !MediaSource.isTypeSupported(type)) {
    return "unsupported";
  }
  const video = $("previewVideo");
  const source = new MediaSource();
  const objectURL = URL.createObjectURL(source);
  const opened = new Promise(function (resolve) {
    source.addEventListener("sourceopen", resolve, { once: true });
  });
  video.src = objectURL;
  await opened;
  URL.revokeObjectURL(objectURL);
  const buffer = source.addSourceBuffer(type);
  // The stream's times go on from wherever the drone's stream is; in sequence
  // mode its first picture plays at 0, where the video starts, so playing
  // needs no jump over a gap.
  buffer.mode = "sequence";
  preview.buffer = buffer;
  for await (const piece of pieces) {
    if (session !== preview.session) {
      break;
    }
    if (piece.length === 0) {
      continue;
    }
    preview.lastBytes = Date.now();
    buffer.appendBuffer(piece);
    await bufferUpdated(buffer);
    await keepNearLive(video, buffer);
    if (video.paused) {
      video.play().catch(function () {});
    }
  }
  return "ended";
}

// Connects unless connected already, hidden, or the page is not seen.
function startPreview() {
  if (previewURL() === null || preview.controller !== null || previewHidden() ||
      document.visibilityState === "hidden") {
    return;
  }
  if (preview.retryTimer !== null) {
    clearTimeout(preview.retryTimer);
    preview.retryTimer = null;
  }
  preview.session += 1;
  const session = preview.session;
  const controller = new AbortController();
  preview.controller = controller;
  playPreview(session, controller.signal).catch(function (error) {
    // The connection failed or was stopped, or the browser's media source
    // refused a piece: the preview tries again. Anything else is a fault of
    // this page's, and said so.
    if (!(error instanceof PreviewEnded) && !(error instanceof DOMException)) {
      console.error("vista previa:", error);
    }
    return "ended";
  }).then(function (outcome) {
    if (session !== preview.session) {
      return;  // stopped meanwhile
    }
    controller.abort();
    preview.controller = null;
    let wait;
    if (outcome === "unsupported" || outcome === "unavailable") {
      setPreviewState("unsupported", outcome === "unsupported" ? TEXT_PREVIEW_UNSUPPORTED : TEXT_PREVIEW_UNAVAILABLE);
      wait = PREVIEW_UNSUPPORTED_RETRY_MS;
    } else {
      if (preview.shown) {
        $("previewVideo").pause();
        setPreviewState("frozen", TEXT_PREVIEW_FROZEN);
      } else {
        setPreviewState("waiting", TEXT_NO_SIGNAL);
      }
      wait = PREVIEW_RETRY_MS[Math.min(preview.failures, PREVIEW_RETRY_MS.length - 1)];
      preview.failures += 1;
    }
    preview.retryTimer = setTimeout(function () {
      preview.retryTimer = null;
      startPreview();
    }, wait);
  });
}

// Ends the connection and any wait to connect again.
function stopPreview() {
  preview.session += 1;
  if (preview.controller !== null) {
    preview.controller.abort();
    preview.controller = null;
  }
  if (preview.retryTimer !== null) {
    clearTimeout(preview.retryTimer);
    preview.retryTimer = null;
  }
}

// A new picture played: the preview is live.
function previewPlayed() {
  if (preview.controller !== null && Date.now() - preview.lastBytes < PREVIEW_STALL_MS) {
    preview.shown = true;
    preview.failures = 0;
    setPreviewState("playing", "");
  }
}

// Bytes stopped coming on a connection that is still open: the drone's
// picture froze.
function checkPreviewStall() {
  if ($("previewFrame").dataset.state === "playing" && Date.now() - preview.lastBytes >= PREVIEW_STALL_MS) {
    setPreviewState("frozen", TEXT_PREVIEW_FROZEN);
  }
}

function showPreviewCard(shown) {
  rememberPreviewHidden(!shown);
  $("previewFrame").hidden = !shown;
  const toggle = $("previewToggle");
  toggle.setAttribute("aria-expanded", shown ? "true" : "false");
  toggle.textContent = shown ? "Ocultar" : "Mostrar";
  if (shown) {
    startPreview();
    return;
  }
  stopPreview();
  const video = $("previewVideo");
  video.removeAttribute("src");
  video.load();
  preview.shown = false;
  preview.failures = 0;
  setPreviewState("waiting", TEXT_NO_SIGNAL);
}

// "start" starts the service; any other action stops it.
async function control(action) {
  const start = action === "start";
  try {
    const app = backend();
    await (start ? app.StartService() : app.StopService());
  } catch (failure) {
    showToast(errorText(failure));
    await refresh();
    return;
  }
  await refresh();
  showToast(start ? "Servidor iniciado" : "Servidor detenido");
}

// Sends the device address exactly as typed; the program normalises it.
async function saveDevice() {
  try {
    await backend().SetRemoteURL($("deviceUrl").value);
    showToast("Direcci\u00f3n guardada");
  } catch (failure) {
    showToast(errorText(failure));
  }
  await refresh();
}

// The document "copy" command on a temporary text field, for when the
// asynchronous clipboard interface is missing or refuses. The field goes into
// an open modal dialog when there is one, because the rest of the page is
// inert then and its text cannot be selected.
function copyWithCommand(text) {
  const previous = document.activeElement;
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.top = "0";
  area.style.left = "-9999px";
  area.style.opacity = "0";
  const host = document.querySelector("dialog[open]") || document.body;
  host.appendChild(area);
  try {
    area.focus();
    area.select();
    document.execCommand("copy");
  } catch (ignored) {
    // The command's outcome is not examined.
  } finally {
    area.remove();
    if (previous && typeof previous.focus === "function") {
      previous.focus();
    }
  }
}

async function copyText(text) {
  if (!text) {
    return;
  }
  let copied = false;
  try {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === "function") {
      await navigator.clipboard.writeText(text);
      copied = true;
    }
  } catch (ignored) {
    copied = false;
  }
  if (!copied) {
    copyWithCommand(text);
  }
  showToast("Copiado");
}

function copyValue(id) {
  return copyText($(id).value);
}

async function showQR(id) {
  const text = $(id).value.trim();
  if (text === "") {
    showToast("No hay nada que mostrar todav\u00eda");
    return;
  }
  try {
    const image = await backend().QRCode(text);
    if (typeof image !== "string" || image === "") {
      throw undefined;
    }
    $("qrImage").src = image;
    $("qrText").value = text;
    const dialog = $("qrDialog");
    if (!dialog.open) {
      dialog.showModal();
    }
  } catch (failure) {
    showToast(errorText(failure));
  }
}

function init() {
  $("startButton").addEventListener("click", function () { control("start"); });
  $("stopButton").addEventListener("click", function () { control("stop"); });
  $("refreshButton").addEventListener("click", function () { refresh(); });
  $("qrCopy").addEventListener("click", function () { copyText($("qrText").value); });
  $("qrClose").addEventListener("click", function () { $("qrDialog").close(); });
  $("qrDialog").addEventListener("close", placeToast);
  document.querySelectorAll("[data-copy]").forEach(function (button) {
    button.addEventListener("click", function () { copyValue(button.getAttribute("data-copy")); });
  });
  document.querySelectorAll("[data-qr]").forEach(function (button) {
    button.addEventListener("click", function () { showQR(button.getAttribute("data-qr")); });
  });

  if (hasDeviceSetting()) {
    $("deviceSave").addEventListener("click", function () { saveDevice(); });
    $("deviceUrl").addEventListener("keydown", function (event) {
      if (event.key === "Enter" && !event.isComposing) {
        event.preventDefault();
        saveDevice();
      }
    });
  } else {
    $("deviceCard").setAttribute("hidden", "");
  }

  if (previewURL() === null) {
    $("previewCard").setAttribute("hidden", "");
  }
  $("previewToggle").addEventListener("click", function () {
    showPreviewCard($("previewToggle").getAttribute("aria-expanded") !== "true");
  });
  $("previewVideo").addEventListener("timeupdate", previewPlayed);
  document.addEventListener("visibilitychange", function () {
    if (document.visibilityState === "hidden") {
      stopPreview();
    } else {
      startPreview();
    }
  });
  setInterval(checkPreviewStall, 500);
  showPreviewCard(!previewHidden());

  refresh();
  setInterval(refresh, POLL_MS);
}

init();
