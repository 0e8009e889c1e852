/* dazuvurar-docs.js: the update panel and the language hook for a documentation site that the
   dazuvurar documentation app serves. One plain script, no dependencies, no build step: add it
   through the site generator's own configuration (MkDocs extra_javascript, Sphinx html_js_files,
   a script tag in a Hugo partial) and put <dazuvurar-updates></dazuvurar-updates> where the page
   should show the panel. The element renders itself whenever it enters the document, so a page
   that the generator's client-side navigation swaps in gets its panel as well.

   Language: a click on a link with hreflang (or data-dazuvurar-language) stores that language as
   the reader's choice in the app; on the first page of a window the site moves to the page's
   translation in the chosen (else the system's) language when the page links to one.
   window.dazuvurar.language() and .setLanguage(tag) give a site's own switcher the same. A site
   whose own script keeps the language turns the hook off: <script … data-language-hook="off">.

   window.dazuvurar.updates gives a site's own update panel the way this one tells failures apart.

   Texts come in English and Chinese, by the lang of the element (or of the page). */
(function () {
  "use strict";
  if (window.dazuvurar && window.dazuvurar.loaded) return; // added twice
  var script = document.currentScript;
  var LANGUAGE_HOOK = !(script && script.getAttribute("data-language-hook") === "off");

  var CONTROL = "/__tavrin_docs_update/";
  var LOCALE = "/__tavrin_docs_locale";
  var FAILURE_HEADER = "X-Tavrin-Docs-Failure";
  var INSTALLED_KEY = "dazuvurar-installed"; // the build just installed, until the reload shows it
  var FOLLOWED_KEY = "dazuvurar-language-followed"; // per window or tab

  var TEXTS = {
    en: {
      current: "Build you are reading",
      latest: "Latest build",
      size: "Download size",
      check: "Check for updates",
      install: "Install update",
      unknown: "—",
      checking: "Checking for a newer build…",
      available: "Build {v} is available ({size}).",
      upToDate: "You have the latest documentation.",
      starting: "Starting the download…",
      downloading: "Downloading… {got} of {total} ({pct}%)",
      applying: "Applying the update…",
      done: "Installed build {v}. Reloading…",
      installed: "Build {v} is installed: you are reading it now.",
      running: "An update is running, perhaps in another window.",
      bytes: "{n} bytes",
      network: "The update server could not be reached. Check your connection and try again.",
      untrusted: "The update server could not prove who it is (its certificate is not trusted), so nothing was downloaded. The network you are on may be intercepting connections; try another one, or tell the publisher.",
      rejected: "The update failed its signature or integrity checks, so nothing was changed. Try again later; if it keeps failing, tell the publisher.",
      expired: "The update server offers an expired list of releases: it is not kept up to date, so nothing was changed. Try again later; if it keeps failing, tell the publisher.",
      server: "The update server did not provide the update. Try again later.",
      local: "The update could not be stored on this computer. Check that the disk has room, then try again.",
      stalled: "The download stalled: nothing arrived from the update server for a while. Install again to go on from where it stopped.",
      busy: "Another update is already running, perhaps in another window. Wait until it has finished, then check again.",
      "check-again": "The offered update has changed since the check. Check for updates again.",
      other: "The update did not succeed. Try again; if it keeps failing, the app's log names the reason.",
      app: "The documentation app did not answer. Close and reopen it, then try again.",
      unavailable: "Updates are offered only in the documentation app.",
    },
    zh: {
      current: "当前阅读的版本",
      latest: "最新版本",
      size: "下载大小",
      check: "检查更新",
      install: "安装更新",
      unknown: "—",
      checking: "正在检查是否有新版本…",
      available: "有新版本 {v} 可用（{size}）。",
      upToDate: "文档已是最新版本。",
      starting: "正在开始下载…",
      downloading: "正在下载… {got} / {total}（{pct}%）",
      applying: "正在安装更新…",
      done: "已安装版本 {v}，正在重新载入…",
      installed: "已安装版本 {v}，你现在阅读的就是它。",
      running: "有一个更新正在进行，可能在另一个窗口中。",
      bytes: "{n} 字节",
      network: "无法连接更新服务器。请检查网络连接后重试。",
      untrusted: "无法验证更新服务器的身份（证书不受信任），因此没有下载任何内容。所用网络可能在拦截连接；请换一个网络，或告知发布者。",
      rejected: "更新未通过签名或完整性校验，没有做任何更改。请稍后重试；如果一直失败，请告知发布者。",
      expired: "更新服务器提供的版本清单已过期：它没有及时更新，因此没有做任何更改。请稍后重试；如果一直失败，请告知发布者。",
      server: "更新服务器没有提供这个更新。请稍后重试。",
      local: "无法在本机保存更新。请确认磁盘有足够空间后重试。",
      stalled: "下载停滞：更新服务器有一段时间没有发来数据。请再次安装，将从中断处继续。",
      busy: "另一个更新正在进行，可能在另一个窗口中。请等它完成后再检查更新。",
      "check-again": "检查之后，可用的更新已有变化。请重新检查更新。",
      other: "更新没有成功。请重试；如果一直失败，应用的日志中写有原因。",
      app: "文档应用没有响应。请关闭并重新打开它，然后重试。",
      unavailable: "只有在文档应用中才能更新文档。",
    },
  };

  function textsFor(node) {
    var holder = node.closest ? node.closest("[lang]") : null;
    var lang = (holder && holder.lang) || document.documentElement.lang || "en";
    return /^zh\b/i.test(lang) ? TEXTS.zh : TEXTS.en;
  }

  function fill(template, values) {
    return template.replace(/\{(\w+)\}/g, function (m, k) { return values[k] !== undefined ? values[k] : m; });
  }

  function formatBytes(n, t) {
    if (n < 1024) return fill(t.bytes, { n: n });
    var units = ["KB", "MB", "GB"], v = n, u = -1;
    do { v /= 1024; u++; } while (v >= 1024 && u < units.length - 1);
    return v.toFixed(1) + " " + units[u];
  }

  // "20261118225453" → "2026-11-18 22:54:53 UTC"; "" for anything else.
  function formatVersion(v) {
    var m = /^(\d{4})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2})$/.exec(v || "");
    return m ? m[1] + "-" + m[2] + "-" + m[3] + " " + m[4] + ":" + m[5] + ":" + m[6] + " UTC" : "";
  }

  function stored(area, key) {
    try { return window[area].getItem(key) || ""; } catch (e) { return ""; }
  }

  function store(area, key, value) {
    try {
      if (value === null) window[area].removeItem(key); else window[area].setItem(key, value);
    } catch (e) { /* not remembered */ }
  }

  // A reply of one of the app's endpoints: JSON, a plain-text refusal, or, where the page is not
  // served by the app, whatever the server answers.
  function readReply(res) {
    var type = (res.headers.get("Content-Type") || "").split(";")[0].trim().toLowerCase();
    return res.text().then(function (body) {
      var reply = { status: res.status, type: type, text: body.trim(), json: null,
        failure: res.headers.get(FAILURE_HEADER) || "" };
      if (type === "application/json") {
        try { reply.json = JSON.parse(body); } catch (e) { reply.json = null; }
      }
      return reply;
    });
  }

  function control(operation, extra) {
    var init = { method: "POST", headers: { "X-Tavrin-Docs": "update" }, cache: "no-store" };
    if (extra) init.headers.Accept = extra;
    return fetch(CONTROL + operation, init);
  }

  function isStatus(j) {
    return j && typeof j.current === "string" && typeof j.busy === "boolean" && typeof j.failure === "string";
  }

  function isResult(j) {
    return j && typeof j.current === "string" && typeof j.latest === "string" && typeof j.size === "number";
  }

  // The bytes the install will fetch: the smaller form's size where the app offers one.
  function downloadSize(j) {
    return typeof j.download === "number" ? j.download : j.size;
  }

  // The kind of failure a refusal or failure reply names; "" for a reply that is neither.
  function failureOf(reply) {
    if (reply.status === 409 && reply.text === "Update in progress") return "busy";
    if (reply.status === 409 && reply.text === "Check again") return "check-again";
    if (reply.status === 502 && reply.text === "Update failed") return reply.failure || "other";
    return "";
  }

  // Whether an install takes the check's offer: "newer" where the app says (a release of a higher
  // epoch can carry a lower version), else by version.
  function isNewer(j) {
    return typeof j.newer === "boolean" ? j.newer : j.latest > j.current;
  }

  // Reads a progress stream's lines (newline-separated JSON objects) as they arrive, handing each
  // to onLine, which returns true for the last one; resolves to the last line's phase, or "" when
  // the stream ended without one.
  function readStream(res, onLine) {
    var reader = res.body.getReader(), decoder = new TextDecoder(), buffer = "", last = "";
    function pump() {
      return reader.read().then(function (chunk) {
        if (chunk.value) buffer += decoder.decode(chunk.value, { stream: !chunk.done });
        var lines = buffer.split("\n");
        buffer = chunk.done ? "" : lines.pop();
        for (var i = 0; i < lines.length && !last; i++) {
          if (!lines[i].trim()) continue;
          var j;
          try { j = JSON.parse(lines[i]); } catch (e) { continue; }
          if (onLine(j)) last = j.phase;
        }
        if (last) { reader.cancel().catch(function () {}); return last; }
        return chunk.done ? "" : pump();
      });
    }
    return pump();
  }

  // The kind of a failed install whose progress stream ended with its error line, which names no
  // cause: a stall the stream reported, else the kind the status operation kept. `seen` tells
  // whether a "stalled" or an "applying" line came first.
  function streamFailure(seen) {
    if (seen.stalled) return Promise.resolve("stalled");
    return control("status").then(readReply).then(function (reply) {
      var kind = reply.status === 200 && isStatus(reply.json) ? reply.json.failure : "";
      return kind || (seen.applying ? "rejected" : "network");
    }, function () { return "app"; });
  }

  // What the reader is told for a failure kind, in the language of `node` (or of the page).
  function failureText(kind, node) {
    var t = textsFor(node || document.documentElement);
    return t[kind] || t.other;
  }

  // ------------------------------------------------------------ the update panel

  var PANEL_HTML =
    '<dl class="dazuvurar-facts">' +
    '<dt data-text="current"></dt><dd><span data-part="current"></span> <small data-part="current-date"></small></dd>' +
    '<dt data-text="latest"></dt><dd><span data-part="latest"></span> <small data-part="latest-date"></small></dd>' +
    '<dt data-text="size"></dt><dd data-part="size"></dd>' +
    "</dl>" +
    '<p class="dazuvurar-actions"><button type="button" data-part="check" data-text="check"></button> ' +
    '<button type="button" data-part="install" data-text="install" hidden></button></p>' +
    '<progress data-part="progress" value="0" max="1" hidden></progress>' +
    '<p data-part="status" role="status"></p>';

  var STYLE =
    ":where(dazuvurar-updates){display:block;margin:1em 0;padding:1em;border:1px solid rgba(127,127,127,.4);border-radius:6px}" +
    ":where(dazuvurar-updates) dl{display:grid;grid-template-columns:max-content 1fr;gap:.3em 1em;margin:0 0 1em}" +
    ":where(dazuvurar-updates) dd{margin:0}" +
    ":where(dazuvurar-updates) progress{display:block;width:100%}" +
    ":where(dazuvurar-updates) progress[hidden]{display:none}" +
    ":where(dazuvurar-updates)[data-state=error] [data-part=status]{font-weight:bold}";

  function addStyle() {
    if (document.getElementById("dazuvurar-style")) return;
    var style = document.createElement("style");
    style.id = "dazuvurar-style";
    style.textContent = STYLE;
    (document.head || document.documentElement).appendChild(style);
  }

  // One panel. data-state on the element says where it is (idle, checking, available, latest,
  // installing, done, installed, error, unavailable); data-failure, after an error, why.
  function Panel(host) {
    this.host = host;
    this.t = textsFor(host);
    this.offer = null;
    this.seen = { applying: false, stalled: false };
  }

  Panel.prototype.part = function (name) { return this.host.querySelector('[data-part="' + name + '"]'); };

  Panel.prototype.render = function () {
    var t = this.t;
    this.host.innerHTML = PANEL_HTML;
    Array.prototype.forEach.call(this.host.querySelectorAll("[data-text]"), function (n) {
      n.textContent = t[n.getAttribute("data-text")];
    });
    this.showVersion("current", "");
    this.showVersion("latest", "");
    this.part("size").textContent = t.unknown;
    var self = this;
    this.part("check").addEventListener("click", function () { self.check(); });
    this.part("install").addEventListener("click", function () { self.install(); });
    this.setState("idle", "");
  };

  Panel.prototype.setState = function (state, text, failure) {
    this.host.setAttribute("data-state", state);
    if (failure) this.host.setAttribute("data-failure", failure); else this.host.removeAttribute("data-failure");
    this.part("status").textContent = text;
  };

  Panel.prototype.fail = function (failure) {
    this.setState(failure === "unavailable" ? "unavailable" : "error", failureText(failure, this.host), failure);
    if (failure === "check-again") {
      this.offer = null;
      this.part("install").hidden = true;
    }
    this.part("check").disabled = failure === "unavailable";
    this.part("install").disabled = false;
  };

  Panel.prototype.showVersion = function (which, v) {
    this.part(which).textContent = v || this.t.unknown;
    this.part(which + "-date").textContent = formatVersion(v);
  };

  // The build being read, before any check; after the reload that ends an install, whether the
  // installed build is the one served now.
  Panel.prototype.showStatus = function () {
    var self = this, t = this.t;
    return control("status").then(readReply).then(function (reply) {
      if (reply.status !== 200 || !isStatus(reply.json)) {
        self.fail(reply.status === 403 || reply.status === 409 ? "other" : "unavailable");
        return;
      }
      var j = reply.json;
      self.showVersion("current", j.current);
      var installed = stored("sessionStorage", INSTALLED_KEY);
      if (installed) {
        store("sessionStorage", INSTALLED_KEY, null);
        if (installed === j.current) self.setState("installed", fill(t.installed, { v: j.current }));
      } else if (j.busy) {
        self.setState("idle", t.running);
      }
    }, function () { self.fail("unavailable"); });
  };

  Panel.prototype.check = function () {
    var self = this, t = this.t, check = this.part("check"), install = this.part("install");
    check.disabled = true;
    install.hidden = true;
    this.offer = null;
    this.setState("checking", t.checking);
    return control("check").then(readReply).then(function (reply) {
      check.disabled = false;
      if (reply.status === 200 && isResult(reply.json)) {
        var j = reply.json, size = downloadSize(j);
        self.showVersion("current", j.current);
        self.showVersion("latest", j.latest);
        self.part("size").textContent = formatBytes(size, t);
        self.part("size").setAttribute("data-bytes", String(size));
        if (isNewer(j)) {
          self.offer = j;
          install.hidden = false;
          install.disabled = false;
          self.setState("available", fill(t.available, { v: j.latest, size: formatBytes(size, t) }));
        } else {
          self.setState("latest", t.upToDate);
        }
        return;
      }
      self.fail(failureOf(reply) || "unavailable");
    }, function () {
      check.disabled = false;
      self.fail("app");
    });
  };

  // A progress line; true once the stream's last line has come.
  Panel.prototype.onLine = function (j) {
    var t = this.t, progress = this.part("progress");
    if (j.phase === "downloading") {
      progress.max = j.total || 1;
      progress.value = j.received;
      var pct = j.total ? Math.floor((100 * j.received) / j.total) : 0;
      this.setState("installing", fill(t.downloading, { got: formatBytes(j.received, t), total: formatBytes(j.total, t), pct: pct }));
    } else if (j.phase === "stalled") {
      this.seen.stalled = true;
    } else if (j.phase === "applying") {
      this.seen.applying = true;
      progress.max = j.total || 1;
      progress.value = progress.max;
      this.setState("installing", t.applying);
    } else if (j.phase === "done") {
      progress.value = progress.max;
      if (isResult(j)) this.showVersion("current", j.current);
      this.part("install").hidden = true;
      this.setState("done", fill(t.done, { v: j.current }));
      store("sessionStorage", INSTALLED_KEY, j.current);
      setTimeout(function () { location.reload(); }, 800);
      return true;
    } else if (j.phase === "error") {
      return true;
    }
    return false;
  };

  Panel.prototype.readStream = function (res) {
    var self = this;
    return readStream(res, function (j) { return self.onLine(j); });
  };

  Panel.prototype.failedInstall = function () {
    var self = this;
    return streamFailure(this.seen).then(function (kind) { self.fail(kind); });
  };

  Panel.prototype.install = function () {
    if (!this.offer) return;
    var self = this, t = this.t, offer = this.offer, progress = this.part("progress");
    var check = this.part("check"), install = this.part("install");
    install.disabled = true;
    check.disabled = true;
    progress.hidden = false;
    progress.max = downloadSize(offer) || 1;
    progress.value = 0;
    this.seen = { applying: false, stalled: false };
    this.setState("installing", t.starting);
    return fetch(CONTROL + "install?version=" + encodeURIComponent(offer.latest), {
      method: "POST",
      headers: { "X-Tavrin-Docs": "update", Accept: "application/x-ndjson" },
      cache: "no-store",
    }).then(function (res) {
      var type = (res.headers.get("Content-Type") || "").split(";")[0].trim();
      if (res.status === 200 && type === "application/x-ndjson" && res.body) {
        return self.readStream(res).then(function (last) {
          if (last === "error") return self.failedInstall();
          if (last !== "done") self.fail("app");
        });
      }
      return readReply(res).then(function (reply) {
        if (reply.status === 200 && isResult(reply.json)) {
          self.onLine(Object.assign({ phase: "done" }, reply.json));
        } else {
          self.fail(failureOf(reply) || "unavailable");
        }
      });
    }).catch(function () { self.fail("app"); });
  };

  function upgrade(host) {
    if (host.dazuvurarPanel) return;
    addStyle();
    var panel = new Panel(host);
    host.dazuvurarPanel = panel;
    panel.render();
    panel.showStatus();
  }

  if (window.customElements) {
    customElements.define("dazuvurar-updates", class extends HTMLElement {
      connectedCallback() { upgrade(this); }
    });
  }

  // ------------------------------------------------------------ language

  var locale = null; // the endpoint's read reply, read once per page load; null where it is missing

  function language() {
    if (!locale) {
      locale = fetch(LOCALE, { headers: { "X-Tavrin-Docs": "language" }, cache: "no-store" })
        .then(readReply)
        .then(function (reply) {
          var j = reply.status === 200 ? reply.json : null;
          return j && typeof j.selected === "string" && typeof j.system === "string" ? j : null;
        })
        .catch(function () { return null; });
    }
    return locale;
  }

  // Stores the reader's choice in the app; resolves to whether the app kept it. Sent at once,
  // without waiting for the page's read of the endpoint, since a followed link ends the page.
  function setLanguage(tag) {
    store("sessionStorage", FOLLOWED_KEY, "1");
    var sent = fetch(LOCALE, {
      method: "POST",
      headers: { "X-Tavrin-Docs": "language" },
      body: tag,
      cache: "no-store",
      keepalive: true, // outlives the page that the link replaces
    });
    locale = Promise.all([language(), sent]).then(function (both) {
      return both[0] && both[1].status === 204 ? { selected: tag, system: both[0].system } : both[0];
    });
    return sent.then(function (res) { return res.status === 204; }, function () { return false; });
  }

  function primary(tag) { return String(tag || "").split(/[-_]/)[0].toLowerCase(); }

  function languageOfLink(a) {
    return a.getAttribute("data-dazuvurar-language") || a.getAttribute("hreflang") || "";
  }

  // A click on a language link stores its language before the link is followed (in the capture
  // phase, ahead of a client-side router).
  if (LANGUAGE_HOOK) document.addEventListener("click", function (e) {
    var a = e.target.closest && e.target.closest("a[hreflang], a[data-dazuvurar-language]");
    if (!a || e.button !== 0) return;
    var url = new URL(a.href, location.href);
    var tag = languageOfLink(a);
    if (url.origin !== location.origin || !/^[a-zA-Z]{2,8}(-[a-zA-Z0-9]{1,8})*$/.test(tag)) return;
    setLanguage(tag);
  }, true);

  // The first page of a window moves to its translation in the preferred language: the reader's
  // choice, else the system's. Translations are the page's <link rel="alternate" hreflang> and its
  // language links. A page that stays says so with data-dazuvurar-language="ready" on its root.
  function followPreferredLanguage() {
    var root = document.documentElement;
    var stay = function () { root.setAttribute("data-dazuvurar-language", "ready"); };
    if (stored("sessionStorage", FOLLOWED_KEY)) return stay();
    store("sessionStorage", FOLLOWED_KEY, "1");
    var start = location.href;
    language().then(function (j) {
      var want = j ? primary(j.selected) || primary(j.system) : "";
      if (!want || want === primary(root.lang) || location.href !== start) return stay();
      var links = document.querySelectorAll('link[rel~="alternate"][hreflang], a[hreflang], a[data-dazuvurar-language]');
      for (var i = 0; i < links.length; i++) {
        var url = new URL(links[i].href, location.href);
        if (primary(languageOfLink(links[i])) === want && url.origin === location.origin && url.href !== location.href) {
          location.replace(url.href);
          return;
        }
      }
      stay();
    });
  }

  window.dazuvurar = {
    loaded: true, language: language, setLanguage: setLanguage,
    // readReply(response) → {status, type, text, json, failure}; failureOf(reply) → the kind of a
    // refusal or failure reply, "" for another; readStream(response, onLine) → the last line's
    // phase; streamFailure({stalled, applying}) → the kind of an install whose stream ended with
    // its error line; failureText(kind, node) → what the reader is told.
    updates: { readReply: readReply, failureOf: failureOf, readStream: readStream, streamFailure: streamFailure,
      failureText: failureText },
  };

  if (!LANGUAGE_HOOK) return;
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", followPreferredLanguage);
  } else {
    followPreferredLanguage();
  }
})();
