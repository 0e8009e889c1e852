/* Tavrin documentation: search, clean-URL navigation, the language picker, the updates panel.
   Plain script, no build step; every page loads it with `defer`. */
(function () {
  "use strict";

  // The index sits beside assets/. A page deep in the tree asks for a URL
  // beneath its own path; the server maps that back to the top-level file.
  var scriptURL = document.currentScript ? document.currentScript.src : location.href;
  var INDEX_URL = new URL("../search-index.json", scriptURL).href;
  // The update panel's way of telling failures apart comes from the drop-in script beside this one.
  var DROP_IN_URL = new URL("dazuvurar-docs.js", scriptURL).href;
  var CONTROL = "/__tavrin_docs_update/";

  // ---------------------------------------------------------------- search

  var index = null;       // array of pages once loaded
  var indexLoading = null;

  function loadIndex() {
    if (index) return Promise.resolve(index);
    if (!indexLoading) {
      indexLoading = fetch(INDEX_URL, { headers: { Accept: "application/json" } })
        .then(function (res) {
          if (!res.ok) throw new Error("HTTP " + res.status);
          return res.json();
        })
        .then(function (data) {
          index = (data && data.pages) || [];
          return index;
        })
        .catch(function (err) {
          indexLoading = null;
          throw err;
        });
    }
    return indexLoading;
  }

  function escapeHTML(s) {
    return String(s).replace(/[&<>"']/g, function (c) {
      return { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" }[c];
    });
  }

  function terms(query) {
    return query.toLowerCase().split(/\s+/).filter(Boolean);
  }

  function score(page, words, lang) {
    var title = page.title.toLowerCase();
    var keys = (page.keywords || []).join(" ").toLowerCase();
    var text = (page.text || "").toLowerCase();
    var total = 0;
    for (var i = 0; i < words.length; i++) {
      var w = words[i], s = 0;
      if (title.indexOf(w) >= 0) s += 10;
      if (keys.indexOf(w) >= 0) s += 4;
      var at = text.indexOf(w), n = 0;
      while (at >= 0 && n < 5) { n++; at = text.indexOf(w, at + w.length); }
      s += n;
      if (s === 0) return 0; // every word must match somewhere
      total += s;
    }
    if (page.lang === lang) total += 3;
    return total;
  }

  function highlight(text, words) {
    var html = escapeHTML(text);
    words.forEach(function (w) {
      var re = new RegExp("(" + escapeHTML(w).replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + ")", "gi");
      html = html.replace(re, "<mark>$1</mark>");
    });
    return html;
  }

  function snippet(text, words) {
    text = text || "";
    var lower = text.toLowerCase(), at = -1;
    for (var i = 0; i < words.length && at < 0; i++) at = lower.indexOf(words[i]);
    if (at < 0) at = 0;
    var start = Math.max(0, at - 40), end = Math.min(text.length, at + 90);
    return (start > 0 ? "…" : "") + text.slice(start, end) + (end < text.length ? "…" : "");
  }

  function search(query) {
    var words = terms(query);
    if (!words.length || !index) return [];
    var lang = document.documentElement.lang || "en";
    return index
      .map(function (p) { return { page: p, score: score(p, words, lang) }; })
      .filter(function (h) { return h.score > 0; })
      .sort(function (a, b) { return b.score - a.score; })
      .slice(0, 8);
  }

  function renderResults(list, query) {
    var words = terms(query);
    if (!words.length) { list.hidden = true; list.innerHTML = ""; return; }
    var hits = search(query);
    if (!hits.length) {
      list.innerHTML = '<li class="empty">No pages match “' + escapeHTML(query) + '”.</li>';
    } else {
      list.innerHTML = hits.map(function (h, i) {
        return '<li><a href="' + escapeHTML(h.page.url) + '"' + (i === 0 ? ' class="active"' : "") + ">" +
          '<span class="hit-title">' + highlight(h.page.title, words) + "</span>" +
          '<span class="hit-section">' + escapeHTML(h.page.section || "") + "</span>" +
          '<span class="hit-text">' + highlight(snippet(h.page.text, words), words) + "</span></a></li>";
      }).join("");
    }
    list.hidden = false;
  }

  function searchList() { return document.getElementById("search-results"); }

  document.addEventListener("input", function (e) {
    if (e.target.id !== "search-input") return;
    var q = e.target.value, list = searchList();
    loadIndex().then(function () {
      if (e.target.value === q) renderResults(list, q);
    }, function () {
      list.innerHTML = '<li class="empty">The search index could not be loaded.</li>';
      list.hidden = false;
    });
  });

  document.addEventListener("focusin", function (e) {
    if (e.target.id === "search-input") loadIndex().catch(function () {});
  });

  document.addEventListener("keydown", function (e) {
    var input = document.getElementById("search-input");
    if (!input) return;
    if (e.key === "/" && document.activeElement !== input && !/^(INPUT|TEXTAREA)$/.test(document.activeElement.tagName)) {
      e.preventDefault();
      input.focus();
      return;
    }
    if (e.target !== input) return;
    var list = searchList();
    var links = Array.prototype.slice.call(list.querySelectorAll("a"));
    var current = links.findIndex(function (a) { return a.classList.contains("active"); });
    if (e.key === "Escape") {
      input.value = "";
      list.hidden = true;
      input.blur();
    } else if ((e.key === "ArrowDown" || e.key === "ArrowUp") && links.length) {
      e.preventDefault();
      var next = (current + (e.key === "ArrowDown" ? 1 : -1) + links.length) % links.length;
      links.forEach(function (a, i) { a.classList.toggle("active", i === next); });
    } else if (e.key === "Enter" && current >= 0) {
      e.preventDefault();
      navigate(links[current].href, true);
    }
  });

  document.addEventListener("click", function (e) {
    var list = searchList();
    if (list && !list.hidden && !e.target.closest(".search")) list.hidden = true;
  });

  // ------------------------------------------------------ page navigation

  // Pages are addressed without ".html"; a link to a page is followed by
  // fetching it and swapping the body, so the style sheet, the script and
  // the loaded search index stay in place.
  function isPageLink(a, e) {
    if (!a || e.defaultPrevented || e.button !== 0) return false;
    if (e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return false;
    if (a.target || a.hasAttribute("download") || a.dataset.reload !== undefined) return false;
    var url = new URL(a.href, location.href);
    if (url.origin !== location.origin) return false;
    if (url.pathname.indexOf(CONTROL) === 0) return false;
    if (url.pathname === location.pathname && url.hash) return false; // in-page anchor
    var last = url.pathname.split("/").pop();
    return last.indexOf(".") < 0 || /\.html$/i.test(last);
  }

  var navigating = 0;

  function navigate(href, push) {
    var url = new URL(href, location.href);
    var ticket = ++navigating;
    document.documentElement.classList.add("loading");
    return fetch(url.href, { headers: { Accept: "text/html" } })
      .then(function (res) {
        var type = res.headers.get("Content-Type") || "";
        if (!res.ok || type.indexOf("text/html") < 0) throw new Error("not a page");
        return res.text();
      })
      .then(function (html) {
        if (ticket !== navigating) return;
        var doc = new DOMParser().parseFromString(html, "text/html");
        // Move first, so relative links in the new body resolve against the new URL.
        if (push) history.pushState({}, "", url.href);
        document.title = doc.title;
        document.documentElement.lang = doc.documentElement.lang || "en";
        var nodes = Array.prototype.filter.call(doc.body.childNodes, function (n) {
          return n.nodeName !== "SCRIPT";
        });
        Array.prototype.slice.call(document.body.childNodes).forEach(function (n) {
          if (n.nodeName !== "SCRIPT") n.remove();
        });
        var first = document.body.firstChild;
        nodes.forEach(function (n) { document.body.insertBefore(document.adoptNode(n), first); });
        Object.keys(document.body.dataset).forEach(function (k) { delete document.body.dataset[k]; });
        Object.assign(document.body.dataset, doc.body.dataset);
        var target = url.hash && document.getElementById(decodeURIComponent(url.hash.slice(1)));
        if (target) target.scrollIntoView(); else if (push) window.scrollTo(0, 0);
        pageReady();
      })
      .catch(function () {
        location.assign(url.href); // let the browser load it the ordinary way
      })
      .finally(function () {
        if (ticket === navigating) document.documentElement.classList.remove("loading");
      });
  }

  document.addEventListener("click", function (e) {
    var a = e.target.closest && e.target.closest("a[href]");
    if (!isPageLink(a, e)) return;
    e.preventDefault();
    navigate(a.href, true);
  });

  window.addEventListener("popstate", function () {
    navigate(location.href, false);
  });

  // ----------------------------------------------- unknown-address notice

  // Any address that names no page is answered with the start page.
  function noticeUnknownAddress() {
    if (document.body.dataset.page !== "home" || location.pathname === "/") return;
    var main = document.querySelector("main");
    if (!main || main.querySelector(".notice")) return;
    var p = document.createElement("p");
    p.className = "notice";
    p.id = "not-found";
    p.innerHTML = "There is no page at <code>" + escapeHTML(decodeURI(location.pathname)) +
      "</code>, so the start page is shown instead.";
    main.insertBefore(p, main.firstChild);
  }

  // ------------------------------------------------------ local endpoints

  // The reply of a request to one of the app's endpoints: JSON, a plain-text error, or — from a
  // build without the endpoint — the start page or some other answer.
  function readReply(res) {
    var type = (res.headers.get("Content-Type") || "").split(";")[0].trim().toLowerCase();
    return res.text().then(function (body) {
      var reply = { status: res.status, type: type, text: body.trim(), json: null };
      if (type === "application/json") {
        try { reply.json = JSON.parse(body); } catch (e) { reply.json = null; }
      }
      return reply;
    });
  }

  // Browser storage may be switched off; then nothing is remembered.
  function stored(area, key) {
    try { return window[area].getItem(key) || ""; } catch (e) { return ""; }
  }

  function store(area, key, value) {
    try {
      if (value === null) window[area].removeItem(key); else window[area].setItem(key, value);
    } catch (e) { /* not remembered */ }
  }

  // -------------------------------------------------------- language picker

  // The app's language endpoint reports the system language and keeps the reader's choice from one
  // start to the next. Where it is missing (the plain server, the app's browser mode) the choice is
  // kept in this browser's storage, and the browser's language stands in for the system's.
  var LOCALE = "/__tavrin_docs_locale";
  var CHOICE_KEY = "tavrin-docs-language";
  var FOLLOWED_KEY = "tavrin-docs-language-followed"; // per window or tab
  var SITE_LANGUAGES = ["en", "zh"];

  // "zh-Hans-CN" → "zh"; a language the site is not written in → "".
  function siteLanguage(tag) {
    var primary = String(tag || "").split(/[-_]/)[0].toLowerCase();
    return SITE_LANGUAGES.indexOf(primary) >= 0 ? primary : "";
  }

  var locale = null; // promise of the endpoint's read reply, null where it is missing

  function readLocale() {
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

  // The reader's choice, else the system's language; "" when neither is one of the site's.
  function preferredLanguage() {
    return readLocale().then(function (j) {
      var choice = siteLanguage(stored("localStorage", CHOICE_KEY));
      if (j) return siteLanguage(j.selected) || choice || siteLanguage(j.system);
      return choice || siteLanguage((navigator.languages && navigator.languages[0]) || navigator.language);
    });
  }

  var chosen = false; // the reader picked a language on this page load

  function chooseLanguage(lang) {
    chosen = true;
    store("localStorage", CHOICE_KEY, lang);
    store("sessionStorage", FOLLOWED_KEY, "1");
    readLocale().then(function (j) {
      if (!j) return null;
      return fetch(LOCALE, {
        method: "POST",
        headers: { "X-Tavrin-Docs": "language" },
        body: lang,
        cache: "no-store",
        keepalive: true, // outlives the page if the link is followed the ordinary way
      });
    }).catch(function () { /* kept in this browser only */ });
  }

  function pathOf(href) {
    var p = new URL(href, location.href).pathname;
    return p.length > 1 ? p.replace(/\/+$/, "") : p;
  }

  // The first page of a window or tab moves to its translation in the preferred language. Only a
  // page at its own address: the start page standing in for an unknown address stays. A page that
  // stays says so on its root element (data-language-ready).
  function followPreferredLanguage() {
    var stay = function () { document.documentElement.dataset.languageReady = "1"; };
    if (stored("sessionStorage", FOLLOWED_KEY)) return stay();
    store("sessionStorage", FOLLOWED_KEY, "1");
    var here = document.querySelector(".languages a[aria-current]");
    if (!here || pathOf(here.href) !== pathOf(location.href)) return stay();
    var start = location.href;
    preferredLanguage().then(function (lang) {
      var there = lang && lang !== here.dataset.lang && !chosen && location.href === start &&
        document.querySelector('.languages a[rel~="alternate"][data-lang="' + lang + '"]');
      if (there) location.replace(there.href); else stay();
    });
  }

  document.addEventListener("click", function (e) {
    var a = e.target.closest && e.target.closest(".languages a[data-lang]");
    if (a && e.button === 0) chooseLanguage(a.dataset.lang);
  });

  // -------------------------------------------------------- updates panel

  var NOT_AVAILABLE = "Updates are not available in this build";
  var INSTALLED_KEY = "tavrin-docs-installed"; // the version just installed, until the reload confirms it

  function formatBytes(n) {
    if (n < 1024) return n + " bytes";
    var units = ["KB", "MB", "GB"], v = n, u = -1;
    do { v /= 1024; u++; } while (v >= 1024 && u < units.length - 1);
    return v.toFixed(1) + " " + units[u];
  }

  function formatVersion(v) {
    var m = /^(\d{4})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2})$/.exec(v || "");
    return m ? m[1] + "-" + m[2] + "-" + m[3] + " " + m[4] + ":" + m[5] + ":" + m[6] : "";
  }

  function isResult(j) {
    return j && typeof j.current === "string" && typeof j.latest === "string" && typeof j.size === "number";
  }

  // The bytes an install fetches: the patch's or the changed files' where the app names them
  // ("download"), else the whole package's.
  function downloadSize(j) {
    return typeof j.download === "number" ? j.download : j.size;
  }

  var NO_SCRIPT = "The update panel's script could not be loaded. Reload the page to try again.";

  // The drop-in script's failure kinds and texts (window.dazuvurar.updates), loaded once with its
  // language hook off, since this script keeps the language itself; null when it cannot be loaded.
  var updatesLibrary = null;

  function loadUpdatesLibrary() {
    if (!updatesLibrary) {
      updatesLibrary = new Promise(function (resolve) {
        var have = function () { return (window.dazuvurar && window.dazuvurar.updates) || null; };
        if (have()) return resolve(have());
        var tag = document.createElement("script");
        tag.src = DROP_IN_URL;
        tag.setAttribute("data-language-hook", "off");
        tag.onload = function () { resolve(have()); };
        tag.onerror = function () { updatesLibrary = null; tag.remove(); resolve(null); };
        document.head.appendChild(tag);
      });
    }
    return updatesLibrary;
  }

  function initUpdates() {
    var panel = document.getElementById("update-panel");
    if (!panel || panel.dataset.ready) return;
    panel.dataset.ready = "1";

    var el = function (id) { return document.getElementById(id); };
    var checkBtn = el("check"), installBtn = el("install"), progress = el("progress"), status = el("status");
    var latestOffer = null;
    var lib = null; // the drop-in's updates part, once loaded

    // kind: the look (info, ok, error); reason: why, for a failure (the drop-in's failure kinds:
    // network, untrusted, rejected, stalled, busy, …; app, unavailable, refused of this page).
    function setStatus(text, kind, reason) {
      status.textContent = text;
      status.className = "status" + (kind ? " " + kind : "");
      panel.dataset.state = kind || "info";
      if (reason) panel.dataset.reason = reason; else delete panel.dataset.reason;
    }

    function showVersion(id, v) {
      el(id).textContent = v;
      el(id + "-date").textContent = formatVersion(v);
    }

    function showResult(j) {
      showVersion("current", j.current);
      showVersion("latest", j.latest);
      var size = downloadSize(j);
      el("size").textContent = formatBytes(size) + (size >= 1024 ? " (" + size + " bytes)" : "");
      el("size").dataset.bytes = String(size);
    }

    function showFailure(kind) {
      if (kind === "check-again") {
        installBtn.hidden = true;
        latestOffer = null;
      }
      setStatus(lib.failureText(kind, panel), "error", kind);
    }

    // A refusal or failure reply of either operation; false for a reply of something else.
    function showRefusal(reply, what) {
      var kind = lib.failureOf(reply);
      if (kind) {
        showFailure(kind);
      } else if (reply.type === "text/plain" && reply.text && reply.status >= 400) {
        setStatus("The update " + what + " was refused: " + reply.text + " (HTTP " + reply.status + ")", "error", "refused");
      } else {
        return false;
      }
      return true;
    }

    function check() {
      checkBtn.disabled = true;
      installBtn.hidden = true;
      latestOffer = null;
      setStatus("Checking for a newer documentation build…");
      return fetch(CONTROL + "check", {
        method: "POST",
        headers: { "X-Tavrin-Docs": "update" },
        cache: "no-store",
      })
        .then(lib.readReply)
        .then(function (reply) {
          if (reply.status === 200 && isResult(reply.json)) {
            showResult(reply.json);
            // "newer" says whether an install takes the offer (a release of a higher epoch can
            // carry a lower version); a server without it is compared by version.
            var newer = typeof reply.json.newer === "boolean" ? reply.json.newer : reply.json.latest > reply.json.current;
            if (newer) {
              latestOffer = reply.json;
              installBtn.hidden = false;
              installBtn.disabled = false;
              setStatus("Version " + reply.json.latest + " is available (" + formatBytes(downloadSize(reply.json)) + ").", "info");
            } else {
              setStatus("You have the latest documentation.", "ok");
            }
          } else if (!showRefusal(reply, "check")) {
            setStatus(NOT_AVAILABLE, "error", "unavailable");
            panel.dataset.state = "unavailable";
          }
        })
        .catch(function () {
          setStatus("The documentation app did not answer. Close and reopen it, then try again.", "error", "app");
        })
        .finally(function () { checkBtn.disabled = false; });
    }

    var seen = { applying: false, stalled: false }; // lines of this install's stream that came

    function onLine(j) {
      if (j.phase === "downloading") {
        progress.max = j.total || 1;
        progress.value = j.received;
        var pct = j.total ? Math.floor((100 * j.received) / j.total) : 0;
        setStatus("Downloading… " + formatBytes(j.received) + " of " + formatBytes(j.total) + " (" + pct + "%)");
      } else if (j.phase === "stalled") {
        seen.stalled = true;
      } else if (j.phase === "applying") {
        seen.applying = true;
        progress.max = j.total || 1;
        progress.value = progress.max;
        setStatus("Applying the update…");
      } else if (j.phase === "done") {
        progress.value = progress.max;
        if (isResult(j)) showResult(j);
        installBtn.hidden = true;
        setStatus("Installed version " + j.current + ". Reloading…", "ok");
        panel.dataset.state = "done";
        store("sessionStorage", INSTALLED_KEY, j.current);
        setTimeout(function () { location.reload(); }, 800);
        return true;
      } else if (j.phase === "error") {
        return true;
      }
      return false;
    }

    function install() {
      if (!latestOffer) return;
      var offer = latestOffer;
      installBtn.disabled = true;
      checkBtn.disabled = true;
      progress.hidden = false;
      progress.max = downloadSize(offer) || 1;
      progress.value = 0;
      seen = { applying: false, stalled: false };
      setStatus("Starting the download…");
      var failed = false;
      return fetch(CONTROL + "install?version=" + encodeURIComponent(offer.latest), {
        method: "POST",
        headers: { "X-Tavrin-Docs": "update", Accept: "application/x-ndjson" },
        cache: "no-store",
      })
        .then(function (res) {
          var type = (res.headers.get("Content-Type") || "").split(";")[0].trim();
          if (res.status === 200 && type === "application/x-ndjson" && res.body) {
            return lib.readStream(res, onLine).then(function (last) {
              failed = last !== "done";
              if (last === "error") {
                // The error line names no cause: the stream's own lines or the app tell it.
                return lib.streamFailure(seen).then(showFailure);
              }
              if (!failed) return;
              setStatus("The connection to the documentation app closed before the update finished. Try again.", "error", "app");
            });
          }
          return lib.readReply(res).then(function (reply) {
            if (reply.status === 200 && isResult(reply.json)) {
              onLine(Object.assign({ phase: "done" }, reply.json));
              return;
            }
            failed = true;
            if (!showRefusal(reply, "install")) setStatus(NOT_AVAILABLE, "error", "unavailable");
          });
        })
        .catch(function () {
          failed = true;
          setStatus("The connection to the documentation app was lost. Try again.", "error", "app");
        })
        .finally(function () {
          if (failed) {
            installBtn.disabled = false;
            checkBtn.disabled = false;
          }
        });
    }

    // After the reload that follows an install: the page's own reply names the build it came from.
    function confirmInstalled(version) {
      setStatus("Confirming the installed version…");
      return fetch(location.pathname, { method: "HEAD", cache: "no-store" })
        .then(function (res) {
          var m = /^"docs-(\d{14})"$/.exec(res.headers.get("ETag") || "");
          var served = m ? m[1] : "";
          if (served === version) {
            showVersion("current", version);
            setStatus("Version " + version + " is installed: you are reading it now.", "ok", "installed");
          } else {
            if (served) showVersion("current", served);
            setStatus("Version " + version + " was installed, but this copy still serves " +
              (served || "another build") + ". Check for updates again.", "error", "not-active");
          }
        })
        .catch(function () {
          setStatus("Version " + version + " was installed; the documentation app did not answer to confirm it.", "error", "app");
        });
    }

    checkBtn.addEventListener("click", check);
    installBtn.addEventListener("click", install);
    checkBtn.disabled = true;
    loadUpdatesLibrary().then(function (loaded) {
      if (!loaded) return setStatus(NO_SCRIPT, "error", "script");
      lib = loaded;
      checkBtn.disabled = false;
    });
    var installed = stored("sessionStorage", INSTALLED_KEY);
    if (installed) {
      store("sessionStorage", INSTALLED_KEY, null);
      confirmInstalled(installed);
    }
  }

  // ------------------------------------------------------------- start up

  function pageReady() {
    noticeUnknownAddress();
    initUpdates();
  }

  function start() {
    followPreferredLanguage();
    pageReady();
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
