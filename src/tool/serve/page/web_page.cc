/*
 * Holds a complete HTML document, styles and script inline, as a constant and hands out a view of
 * it. In the browser, browse() turns the prefix box into a selector, fetches the matching replies
 * as one array, sorts them by key and rebuilds the table; clicking a key gives show() the reply
 * already fetched, without another request. Put and delete use the same call() helper, then run
 * browse() again to refresh the table. `shown` ties these together: show() sets it, delete acts on
 * it, and browse() clears it and hides the details when that key is not in the new listing.
 */
#include "tool/serve/page/web_page.h"

namespace kavex::tool {
namespace {

constexpr std::string_view kPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>kavex-host</title>
<style>
  body { font-family: system-ui, sans-serif; margin: 1.5em; color: #222; max-width: 70em; }
  h1 { font-size: 1.4em; margin: 0 0 .8em; }
  h2 { font-size: 1.1em; margin: 1.2em 0 .4em; }
  form, .panel { display: flex; gap: .5em; align-items: center; flex-wrap: wrap; }
  input[type=text], textarea, select { font: inherit; padding: .25em .4em; }
  input[type=text] { min-width: 20em; }
  textarea { width: 40em; height: 4em; }
  table { border-collapse: collapse; margin-top: .5em; }
  th, td { text-align: left; padding: .2em .8em .2em 0; border-bottom: 1px solid #ddd; }
  td.key button { font: inherit; background: none; border: none; padding: 0; color: #0645ad; cursor: pointer; }
  #message { min-height: 1.4em; margin: .8em 0; }
  #message.error { color: #b00020; }
  #message.done { color: #1b5e20; }
  #value { white-space: pre-wrap; background: #f5f5f5; padding: .5em; margin: .3em 0; }
  dl { display: grid; grid-template-columns: max-content auto; gap: .2em 1em; }
  dt { font-weight: bold; }
  dd { margin: 0; }
</style>
</head>
<body>
<h1>kavex-host</h1>

<form id="browse-form">
  <label for="prefix">Key prefix</label>
  <input type="text" id="prefix" placeholder="demo/example (empty: every key)">
  <button type="submit" id="browse">Browse</button>
</form>
<div id="message" role="status"></div>

<table id="keys" hidden>
  <thead><tr><th>Key</th><th>Encoding</th><th>Timestamp (UTC)</th></tr></thead>
  <tbody id="key-rows"></tbody>
</table>
<p id="no-keys" hidden>No key below this prefix.</p>

<section id="details" hidden>
  <h2>Value of <span id="detail-key"></span></h2>
  <div id="value"></div>
  <dl>
    <dt>Encoding</dt><dd id="detail-encoding"></dd>
    <dt>Timestamp</dt><dd id="detail-timestamp"></dd>
    <dt>Time / ID</dt><dd id="detail-time"></dd>
  </dl>
  <div class="panel"><button type="button" id="delete">Delete this key</button></div>
</section>

<h2>Put a value</h2>
<form id="put-form">
  <label for="put-key">Key</label>
  <input type="text" id="put-key" placeholder="demo/example/a">
  <label for="put-encoding">Encoding</label>
  <select id="put-encoding">
    <option>text/plain</option>
    <option>application/json</option>
    <option>application/octet-stream</option>
    <option>text/html</option>
    <option>text/csv</option>
  </select>
  <textarea id="put-value" aria-label="Value"></textarea>
  <button type="submit" id="put">Put</button>
</form>

<script>
"use strict";
const $ = (id) => document.getElementById(id);
let shown = null;  // the key whose value is shown

// A key as a request path: each byte percent-encoded but the slashes and
// wildcards, which the service reads as they are.
function path(key) {
  return "/" + key.split("/").map((chunk) => encodeURIComponent(chunk).replace(/%2A/g, "*")).join("/");
}

function say(text, kind) {
  const m = $("message");
  m.textContent = text;
  m.className = kind || "";
}

// The JSON a request answers; throws its {"error"} text.
async function call(method, target, body, type) {
  const init = {method: method, headers: {}};
  if (body !== undefined) {
    init.body = body;
    init.headers["Content-Type"] = type;
  }
  const response = await fetch(target, init);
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
</script>
</body>
</html>
)PAGE";

}  // namespace

// The view points into a string literal with static storage, so it stays valid for the whole run,
// nobody has to free it, and each call returns the same bytes. kPage is constexpr, so nothing is
// built on the first call and concurrent callers only read. Its length is counted up to the
// literal's terminating zero, so a zero byte inside the page would cut it short; the newline after
// the closing html tag is included.
std::string_view web_page_html() { return kPage; }

}  // namespace kavex::tool
