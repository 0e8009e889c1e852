# A small Sphinx site. The test writes _static/dazuvurar-docs.js (dazuvurar-pack -script) before
# it builds.
project = "Drop-in test docs"
html_static_path = ["_static"]
html_js_files = ["dazuvurar-docs.js"]
