"use strict";
const $ = (id) => document.getElementById(id);
let shown = null;  // the key whose value is shown

// The service's HTTP interface, filled in by the server from its own
// statement of it: the characters a key keeps in its path, and the listing's
// path and parameter names.
const WIRE = /*WIRE*/{"keptInPath": "/*$@:!,;=", "listPath": "/@list", "keyexpr": "keyexpr", "limit": "limit",
                      "after": "after", "count": "count"}/*WIRE*/;
// The keys listed at a time.
const PAGE_SIZE = 100;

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

// The key expression the filter stands for: empty, every key (null); text
// with a wildcard ("*", "$*"), itself; a prefix ending with "/", every key
// below it; any other prefix, every key whose text starts with it, as a key
// expression ("app/us" gives "app/us$*/**": app/us, app/users/ann).
function filterExpression(text) {
  const t = text.trim();
  if (t === "") return null;
  if (/[*$]/.test(t)) return t;
  if (t.endsWith("/")) return t.replace(/\/+$/, "") + "/**";
  return t + "$*/**";
}

// A target of the listing with `params` ({name: value}; a null value: the
// bare parameter).
function listTarget(params) {
  const parts = [];
  for (const [name, value] of Object.entries(params)) {
    if (value === undefined) continue;
    parts.push(value === null ? name : name + "=" + encodeURIComponent(value));
  }
  return WIRE.listPath + (parts.length ? "?" + parts.join("&") : "");
}

// The listing shown: its key expression, how many entries it holds, how
// many are shown, and the last key shown (where the next page starts).
let listing = null;

function plural(n, word) { return n + " " + word + (n === 1 ? "" : "s"); }

function sayListing() {
  const what = plural(listing.total, "key") + (listing.expr === null ? "" : " match " + listing.expr);
  say(listing.shown < listing.total ? what + "; showing " + listing.shown : what, "done");
  $("more-status").textContent = listing.shown + " of " + listing.total + " shown";
}

function addRows(entries) {
  const rows = $("key-rows");
  for (const entry of entries) {
    const row = rows.insertRow();
    if (entry.deleted) row.className = "deleted";
    const key = row.insertCell();
    key.className = "key";
    const button = document.createElement("button");
    button.type = "button";
    button.textContent = entry.key;
    button.addEventListener("click", () => show(entry.key));
    key.append(button);
    row.insertCell().textContent = (entry.timestamp ? entry.timestamp.utc : "") + (entry.deleted ? " (deleted)" : "");
    row.insertCell().textContent = entry.storage;
  }
}

// After a failed request the listing goes: what it showed may be stale.
function dropListing(message) {
  listing = null;
  $("key-rows").replaceChildren();
  $("keys").hidden = true;
  $("more-panel").hidden = true;
  $("no-keys").hidden = true;
  say(message, "error");
}

// The next page of the listing (the first when `fresh`), and its count; a
// reply that comes after another listing was asked for is dropped.
async function listPage(fresh) {
  const asked = listing;
  const params = {};
  params[WIRE.keyexpr] = listing.expr === null ? undefined : listing.expr;
  const counted = Object.assign({}, params);
  counted[WIRE.count] = null;
  params[WIRE.limit] = String(PAGE_SIZE);
  if (!fresh) params[WIRE.after] = listing.last;
  const [entries, count] = await Promise.all([call("GET", listTarget(params)), call("GET", listTarget(counted))]);
  if (listing !== asked) return;
  if (fresh) $("key-rows").replaceChildren();
  addRows(entries);
  listing.total = count.count;
  listing.shown = (fresh ? 0 : listing.shown) + entries.length;
  if (entries.length > 0) listing.last = entries[entries.length - 1].key;
  $("keys").hidden = listing.shown === 0;
  $("no-keys").hidden = listing.shown !== 0;
  $("more-panel").hidden = entries.length < PAGE_SIZE || listing.shown >= listing.total;
  sayListing();
}

async function browse() {
  listing = {expr: filterExpression($("filter").value), total: 0, shown: 0, last: null};
  try {
    await listPage(true);
  } catch (e) {
    if (listing !== null) dropListing(e.message);
  }
}

async function more() {
  if (listing === null) return;
  $("more").disabled = true;
  try {
    await listPage(false);
  } catch (e) {
    dropListing(e.message);
  } finally {
    $("more").disabled = false;
  }
}

// The bytes of a reply's value: "value_base64" carries them when they are
// not valid UTF-8, else they are the UTF-8 of "value".
function valueBytes(reply) {
  if (reply.value_base64 === undefined) return new TextEncoder().encode(reply.value);
  return Uint8Array.from(atob(reply.value_base64), (c) => c.charCodeAt(0));
}

// Why a value is shown as bytes rather than text, or null when it reads as
// text: bytes that are not valid UTF-8; an encoding of pictures, sound,
// video or fonts (but XML ones); or bytes (application/octet-stream, what a
// value stored without an encoding has) holding control characters. Valid
// UTF-8 under a text encoding reads as text whatever it holds.
function binaryReason(reply) {
  if (reply.value_base64 !== undefined) return "not valid UTF-8 text";
  const mime = reply.encoding.mime || "";
  if (/^(image|audio|video|font)\//.test(mime) && !mime.endsWith("+xml")) return "its encoding says bytes";
  if ((mime === "" || mime === "application/octet-stream") && /[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]/.test(reply.value)) {
    return "bytes holding control characters";
  }
  return null;
}

// The bytes shown as hex at most.
const HEX_SHOWN = 4096;

// `bytes` as hex lines of 16: the offset, the bytes, and their printable
// ASCII ("." for the others); at most HEX_SHOWN of them.
function hexDump(bytes) {
  const lines = [];
  const end = Math.min(bytes.length, HEX_SHOWN);
  for (let at = 0; at < end; at += 16) {
    const row = bytes.subarray(at, Math.min(at + 16, end));
    const hex = Array.from(row, (b) => b.toString(16).padStart(2, "0")).join(" ");
    const ascii = Array.from(row, (b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : ".")).join("");
    lines.push(at.toString(16).padStart(8, "0") + "  " + hex.padEnd(47) + "  |" + ascii + "|");
  }
  if (bytes.length > end) lines.push("… the first " + end + " of " + bytes.length + " bytes shown");
  return lines.join("\n");
}

// The key in the page's address ("#" and the key as its request path has
// it, so a link opens it), or null when there is none or it does not decode.
function hashKey() {
  if (location.hash.length <= 1) return null;
  try {
    return decodeURIComponent(location.hash.slice(1));
  } catch (e) {
    return null;
  }
}

function clearHash() {
  if (location.hash !== "") history.replaceState(null, "", location.pathname + location.search);
}

function hideDetails() {
  $("details").hidden = true;
  shown = null;
}

// The value of `key`, fetched when it is opened; the page's address names
// the key opened.
async function show(key) {
  try {
    const replies = await call("GET", path(key));
    $("confirm-delete").hidden = true;
    $("delete").hidden = false;
    if (replies.length === 0) {
      hideDetails();
      say(key + " holds no value (deleted)", "error");
      return;
    }
    const reply = replies[0];
    shown = reply.key;
    if (hashKey() !== reply.key) location.hash = path(reply.key).slice(1);
    $("detail-key").textContent = reply.key;
    const bytes = valueBytes(reply);
    const reason = binaryReason(reply);
    $("value").className = reason === null ? "" : "hex";
    $("value").textContent = reason === null ? reply.value : hexDump(bytes);
    $("detail-size").textContent = plural(bytes.length, "byte") + (reason === null ? "" : ", shown as hex: " + reason);
    $("detail-encoding").textContent = encodingText(reply.encoding) + " (code " + reply.encoding.prefix + ")";
    $("detail-timestamp").textContent = reply.timestamp ? reply.timestamp.utc : "none";
    $("detail-time").textContent = reply.timestamp ? reply.timestamp.time + " / " + reply.timestamp.id : "";
    $("details").hidden = false;
  } catch (e) {
    say(e.message, "error");
  }
}

// `text` as its UTF-8 bytes, one character each: compared, in the byte order
// the service lists keys in.
function byteText(text) {
  return Array.from(new TextEncoder().encode(text), (b) => String.fromCharCode(b)).join("");
}

// The chunks found below a prefix at most.
const CHUNKS_SHOWN = 100;
// After this, a key is past every key that starts with what precedes it.
const LAST_CHARACTER = "\u{10FFFF}";

// The chunks right below `prefix` ("" for the top) in byte order, each with
// whether a key ends there and whether keys lie below it, at most
// CHUNKS_SHOWN: one request of one key each, asking for the first key past
// what was found (past a chunk's whole subtree once keys below it are seen),
// so a chunk holding 5 000 keys costs one request.
async function chunksBelow(prefix) {
  const base = prefix === "" ? "" : prefix + "/";
  const found = new Map();
  let after;
  while (found.size <= CHUNKS_SHOWN) {
    const params = {};
    params[WIRE.keyexpr] = base + "**";
    params[WIRE.limit] = "1";
    if (after !== undefined) params[WIRE.after] = after;
    const entries = await call("GET", listTarget(params));
    if (entries.length === 0) break;
    const rest = entries[0].key.slice(base.length);
    const slash = rest.indexOf("/");
    const name = slash < 0 ? rest : rest.slice(0, slash);
    const chunk = found.get(name) || {name: name, key: false, below: false};
    found.set(name, chunk);
    if (slash < 0) {
      chunk.key = true;
      after = entries[0].key;
    } else {
      // Past the subtree; keys even past that (below the chunk, starting
      // with U+10FFFF) are walked one by one, so each request moves on.
      chunk.below = true;
      const past = base + name + "/" + LAST_CHARACTER;
      after = after === undefined || byteText(after) < byteText(past) ? past : entries[0].key;
    }
  }
  const chunks = [...found.values()].sort((a, b) => (byteText(a.name) < byteText(b.name) ? -1 : 1));
  return {chunks: chunks.slice(0, CHUNKS_SHOWN), more: chunks.length > CHUNKS_SHOWN};
}

function chunkButton(text, action) {
  const item = document.createElement("li");
  const button = document.createElement("button");
  button.type = "button";
  button.textContent = text;
  button.addEventListener("click", action);
  item.append(button);
  return item;
}

// The chunks below the filter's prefix: a chunk with keys below opens its
// own chunks, one where a key ends opens its value.
async function tree() {
  const prefix = $("filter").value.trim().replace(/\/+$/, "");
  try {
    const {chunks, more} = await chunksBelow(prefix);
    const items = $("tree-items");
    items.replaceChildren();
    if (prefix !== "") {
      const up = prefix.includes("/") ? prefix.slice(0, prefix.lastIndexOf("/")) : "";
      items.append(chunkButton("..", () => { $("filter").value = up; tree(); }));
    }
    for (const chunk of chunks) {
      const full = prefix === "" ? chunk.name : prefix + "/" + chunk.name;
      if (chunk.key) items.append(chunkButton(chunk.name, () => show(full)));
      if (chunk.below) items.append(chunkButton(chunk.name + "/", () => { $("filter").value = full; tree(); }));
    }
    $("tree-title").textContent = prefix === "" ? "Chunks" : "Chunks below " + prefix + "/";
    $("tree-status").textContent = chunks.length === 0 ? "No key lies below." :
        plural(chunks.length, "chunk") + (more ? " (the first " + CHUNKS_SHOWN + ")" : "");
    $("tree-panel").hidden = false;
  } catch (e) {
    $("tree-panel").hidden = true;
    say(e.message, "error");
  }
}

$("tree").addEventListener("click", tree);
$("more").addEventListener("click", more);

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

browse();  // the first page of every key, on opening the page
if (hashKey() !== null) show(hashKey());  // a link to a key opens it

// A key named by a link followed or typed in the address, or by going back.
window.addEventListener("hashchange", () => {
  const key = hashKey();
  if (key !== null && key !== shown) show(key);
});

// Deleting asks first: the key is named, and only "Delete" sends the request.
$("delete").addEventListener("click", () => {
  if (shown === null) return;
  $("confirm-key").textContent = shown;
  $("delete").hidden = true;
  $("confirm-delete").hidden = false;
  $("delete-no").focus();
});

$("delete-no").addEventListener("click", () => {
  $("confirm-delete").hidden = true;
  $("delete").hidden = false;
});

$("delete-yes").addEventListener("click", async () => {
  if (shown === null) return;
  const key = shown;
  $("delete-yes").disabled = true;
  try {
    const outcome = await call("DELETE", path(key));
    hideDetails();
    clearHash();
    await browse();
    say(outcome + ": " + key, "done");
  } catch (e) {
    say(e.message, "error");
  } finally {
    $("delete-yes").disabled = false;
    $("confirm-delete").hidden = true;
    $("delete").hidden = false;
  }
});
