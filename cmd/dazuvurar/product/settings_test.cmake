# The configure-time checks of the product settings: cmake -P settings_test.cmake runs each case in
# a cmake process of its own (a refusal ends the process) and compares what it reports.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/product.cmake)
set(source ${CMAKE_CURRENT_LIST_DIR}/../../..)
set(icon ${source}/packaging/icon.svg)
set(sample ${source}/examples/site)

if(DEFINED FN)
  # One case: the function FN called with A1, A2, ...; a , in A7 separates the items of its list.
  if(FN STREQUAL "dz_check_product")
    string(REPLACE "," ";" A7 "${A7}")
    dz_check_product("${A1}" "${A2}" "${A3}" "${A4}" "${A5}" "${A6}" "${A7}" "${A8}")
    message(STATUS "accepted")
  else()
    dz_built_in_version(out "${A2}" "${A3}")
    message(STATUS "version ${out}")
  endif()
  return()
endif()

# Each case: the call, then the text its output must hold.
set(defaults "example.tavrin.OfflineDocs|Tavrin Offline Docs|Tavrin/OfflineDocs|${icon}|dazuvurar|index.html,docs/handbook/index.html|Tavrin")
set(cases
  "dz_check_product|X_|${defaults}=>accepted"
  "dz_check_product|X_|org.acme-docs.Hand_book|Acme's Docs & More|acme/docs-1.0|${icon}|acme-docs+2|index.html|P=>accepted"
  "dz_check_product|X_|OfflineDocs|N|A/B|${icon}|dz|index.html|P=>X_APP_ID=\"OfflineDocs\": want a reverse-DNS id"
  "dz_check_product|X_|org.9x.Docs|N|A/B|${icon}|dz|index.html|P=>X_APP_ID=\"org.9x.Docs\": want a reverse-DNS id"
  "dz_check_product|X_|a.b|Say \"hi\"|A/B|${icon}|dz|index.html|P=>X_APP_NAME=\"Say \"hi\"\": want a display name"
  "dz_check_product|X_|a.b| Docs|A/B|${icon}|dz|index.html|P=>X_APP_NAME=\" Docs\": want a display name"
  "dz_check_product|X_|a.b|N|A/../B|${icon}|dz|index.html|P=>X_DATA_FOLDER=\"A/../B\": want a relative folder"
  "dz_check_product|X_|a.b|N|/home/x|${icon}|dz|index.html|P=>X_DATA_FOLDER=\"/home/x\": want a relative folder"
  "dz_check_product|X_|a.b|N|A/B|${source}/README.md|dz|index.html|P=>X_ICON=\"${source}/README.md\": want an existing SVG file"
  "dz_check_product|X_|a.b|N|A/B|${icon}|Docs|index.html|P=>X_PACKAGE_NAME=\"Docs\": want a Debian package name"
  "dz_check_product|X_|a.b|N|A/B|${icon}|dazuvurar-pack|index.html|P=>X_PACKAGE_NAME=\"dazuvurar-pack\": want a Debian package name"
  "dz_check_product|X_|a.b|N|A/B|${icon}|dz||P=>X_REQUIRED_FILES=\"\": want one or more files"
  "dz_check_product|X_|a.b|N|A/B|${icon}|dz|index.html,../up.html|P=>\"../up.html\" is not a relative path of the site"
  "dz_check_product|X_|a.b|N|A/B|${icon}|dz|docs/|P=>\"docs/\" is not a relative path of the site"
  "dz_check_product|X_|a.b|N|A/B|${icon}|dz|a.html,a.html|P=>\"a.html\" is named twice"
  "dz_check_product|X_|a.b|N|A/B|${icon}|dz|index.html|Acme Docs & Sons, Ltd.=>accepted"
  "dz_check_product|X_|a.b|N|A/B|${icon}|dz|index.html|=>X_PUBLISHER=\"\": want the publisher's name"
  "dz_check_product|X_|a.b|N|A/B|${icon}|dz|index.html| Acme=>X_PUBLISHER=\" Acme\": want the publisher's name"
  "dz_check_product|X_|a.b|N|A/B|${icon}|dz|index.html|Acme \\ Co=>X_PUBLISHER=\"Acme \\ Co\": want the publisher's name"
  "dz_built_in_version|out|${sample}|=>version 20261118225453"
  "dz_built_in_version|out|${sample}|20270101000000=>version 20270101000000"
  "dz_built_in_version|out|${source}/tests|=>is not the sample site: set DAZUVURAR_BUILD_VERSION"
  "dz_built_in_version|out|${source}/tests|20261118225453=>is the sample site's version"
  "dz_built_in_version|out|${source}/tests|2027-01-01=>want a content version, 14 digits"
  "dz_built_in_version|out|${source}/tests|20270101000000=>version 20270101000000"
)
set(failed 0)
foreach(c IN LISTS cases)
  string(FIND "${c}" "=>" at REVERSE)
  string(SUBSTRING "${c}" 0 ${at} call)
  math(EXPR after "${at} + 2")
  string(SUBSTRING "${c}" ${after} -1 want)
  # | separates the function and its arguments.
  string(REPLACE "|" ";" call "${call}")
  set(definitions)
  set(n 0)
  foreach(argument IN LISTS call)
    if(n EQUAL 0)
      list(APPEND definitions "-DFN=${argument}")
    else()
      list(APPEND definitions "-DA${n}=${argument}")
    endif()
    math(EXPR n "${n} + 1")
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} ${definitions} -P ${CMAKE_CURRENT_LIST_FILE}
    OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[\n ]+" " " said "${out}${err}")
  string(FIND "${said}" "${want}" found)
  if(found EQUAL -1)
    message("case ${c}:\n  want ${want}\n  got ${said}")
    math(EXPR failed "${failed} + 1")
  endif()
endforeach()
if(failed GREATER 0)
  message(FATAL_ERROR "${failed} case(s) failed")
endif()
