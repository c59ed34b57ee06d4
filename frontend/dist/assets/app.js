// The stand-in web client: shows what the desktop reports about itself and
// offers every kind of link the window must keep to the app or send outside.
//
// Element ids that tests read: status-variant, status-version, status-online,
// status-durable, status-bundle, ready-status, route, problem, open-status.
// The query flag ?go=outside sends the page outside by script, with no click.
"use strict";

const STATUS_EVERY_MS = 4000;

// Thrown by desktop() when the app answers with a failure.
class AppProblem extends Error {}

// One call of the desktop's local routes. Every call sends JSON, so that its
// posts pass the desktop's origin check; a 204 is an answer without a body.
async function desktop(method, path, body) {
  const init = { method, headers: { "Content-Type": "application/json" } };
  if (body !== undefined) init.body = JSON.stringify(body);
  const res = await fetch(path, init);
  if (!res.ok) {
    let detail = "";
    try {
      const problem = await res.json();
      if (problem && typeof problem.detail === "string") detail = problem.detail;
    } catch (_) {
      // not a problem document
    }
    throw new AppProblem(detail || `The app answered ${res.status}`);
  }
  if (res.status === 204) return { status: 204, value: null };
  const text = await res.text();
  return { status: res.status, value: text ? JSON.parse(text) : null };
}

function show(id, text) {
  const el = document.getElementById(id);
  if (el) el.textContent = text;
}

function showProblem(err) {
  const el = document.getElementById("problem");
  el.textContent = err instanceof AppProblem ? err.message : `The app answered: ${err}`;
  el.hidden = false;
}

function clearProblem() {
  const el = document.getElementById("problem");
  el.textContent = "";
  el.hidden = true;
}

function yesNo(v) {
  return v === true ? "yes" : v === false ? "no" : "unknown";
}

async function readStatus() {
  try {
    const { value: s } = await desktop("GET", "/_desktop/status");
    show("status-variant", String(s.variant ?? ""));
    show("status-version", String(s.version ?? ""));
    show("status-online", yesNo(s.online));
    show("status-durable", yesNo(s.durable));
    const bundle = s.update && s.update.bundle;
    show("status-bundle", bundle ? String(bundle) : "none");
    clearProblem();
  } catch (err) {
    showProblem(err);
  }
}

async function sayReady() {
  try {
    const { status } = await desktop("POST", "/_desktop/ready");
    show("ready-status", String(status));
  } catch (err) {
    show("ready-status", "failed");
    showProblem(err);
  }
}

async function openOutside() {
  try {
    const { status } = await desktop("POST", "/_desktop/open", {
      url: "https://example.org/opened-by-the-app",
    });
    show("open-status", String(status));
  } catch (err) {
    show("open-status", "failed");
    showProblem(err);
  }
}

function start() {
  show("route", location.pathname + location.search);
  document.getElementById("button-window-open").addEventListener("click", () => {
    window.open("https://example.org/new-window", "_blank");
  });
  document.getElementById("button-open-outside").addEventListener("click", openOutside);

  readStatus();
  sayReady();
  setInterval(readStatus, STATUS_EVERY_MS);

  if (new URLSearchParams(location.search).get("go") === "outside") {
    location.href = "https://example.org/by-script";
  }
}

document.addEventListener("DOMContentLoaded", start);
