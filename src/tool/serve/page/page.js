"use strict";
const $ = (id) => document.getElementById(id);
let shown = null;  // the key whose value is shown

// The service's HTTP interface, filled in by the server from its own
// statement of it: the characters a key keeps in its path.
const WIRE = /*WIRE*/{"keptInPath": "/*$@:!,;="}/*WIRE*/;

// A key as a request path: "/" and each UTF-8 byte of the key percent-encoded
// but letters, digits, "-._~" and the characters the service reads as they
// are, exactly as the command-line client encodes it.
function path(key) {
  let out = "/";
  for (const byte of new TextEncoder().encode(key)) {
    const c = String.fromCharCode(byte);
    const kept = /[A-Za-z0-9\-._~]/.test(c) || WIRE.keptInPath.includes(c);
    out += kept ? c : "%" + byte.toString(16).toUpperCase().padStart(2, "0");
  }
  return out;
}

function say(text, kind) {
  const m = $("message");
  m.textContent = text;
  m.className = kind || "";
}

// The bearer token the service asked for, kept for this tab only.
let token = sessionStorage.getItem("kavex-token");

// The JSON a request answers; throws its {"error"} text. A service that asks
// for a token (401) gets the token form shown.
async function call(method, target, body, type) {
  const init = {method: method, headers: {}};
  if (body !== undefined) {
    init.body = body;
    init.headers["Content-Type"] = type;
  }
  if (token) init.headers["Authorization"] = "Bearer " + token;
  const response = await fetch(target, init);
  if (response.status === 401) {
    $("token-form").hidden = false;
    $("token").focus();
  }
  const text = await response.text();
  let json = null;
  // Times are 64-bit integers, beyond what a JavaScript number holds
  // exactly: they are read as their digits.
  const exact = text.replace(/([{,])"time":(\d+)/g, '$1"time":"$2"');
  try { json = JSON.parse(exact); } catch (e) { /* not JSON: reported below */ }
  if (!response.ok) {
    throw new Error(json && json.error ? json.error : "HTTP " + response.status);
  }
  return json;
}

function encodingText(e) {
  return (e.mime || "(code " + e.prefix + ")") + e.suffix;
}

async function browse() {
  const prefix = $("prefix").value.trim().replace(/\/+$/, "");
  const selector = prefix === "" ? "**" : prefix + "/**";
  try {
    const replies = await call("GET", path(selector));
    replies.sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
    const rows = $("key-rows");
    rows.replaceChildren();
    for (const reply of replies) {
      const row = rows.insertRow();
      const key = row.insertCell();
      key.className = "key";
      const button = document.createElement("button");
      button.type = "button";
      button.textContent = reply.key;
      button.addEventListener("click", () => show(reply));
      key.append(button);
      row.insertCell().textContent = encodingText(reply.encoding);
      row.insertCell().textContent = reply.timestamp ? reply.timestamp.utc : "";
    }
    $("keys").hidden = replies.length === 0;
    $("no-keys").hidden = replies.length !== 0;
    say(replies.length + (replies.length === 1 ? " key" : " keys") + " below " + (prefix || "the root"), "done");
    if (shown !== null && !replies.some((r) => r.key === shown)) {
      $("details").hidden = true;
      shown = null;
    }
  } catch (e) {
    say(e.message, "error");
  }
}

function show(reply) {
  shown = reply.key;
  $("detail-key").textContent = reply.key;
  $("value").textContent = reply.value;
  $("detail-encoding").textContent = encodingText(reply.encoding) + " (code " + reply.encoding.prefix + ")";
  $("detail-timestamp").textContent = reply.timestamp ? reply.timestamp.utc : "none";
  $("detail-time").textContent = reply.timestamp ? reply.timestamp.time + " / " + reply.timestamp.id : "";
  $("details").hidden = false;
}

$("token-form").addEventListener("submit", (event) => {
  event.preventDefault();
  token = $("token").value.trim();
  sessionStorage.setItem("kavex-token", token);
  $("token").value = "";
  $("token-form").hidden = true;
  browse();
});

$("browse-form").addEventListener("submit", (event) => {
  event.preventDefault();
  browse();
});

$("put-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const key = $("put-key").value.trim();
  try {
    const outcome = await call("PUT", path(key), $("put-value").value, $("put-encoding").value);
    await browse();
    say(outcome + ": " + key, "done");
  } catch (e) {
    say(e.message, "error");
  }
});

browse();  // every key, on opening the page

$("delete").addEventListener("click", async () => {
  if (shown === null) return;
  const key = shown;
  try {
    const outcome = await call("DELETE", path(key));
    await browse();
    say(outcome + ": " + key, "done");
  } catch (e) {
    say(e.message, "error");
  }
});
