# Addresses and keys of the services Quilnex talks to. They are set per deployment
# (cmake -DQUILNEX_SPEECH_SERVER_URL=...) and compiled into one generated header;
# each can also be replaced at run time by its environment variable.
set(QUILNEX_SPEECH_SERVER_URL "https://speech.quilnex.invalid/api" CACHE STRING "Built-in speech server base URL (https, path /api)")
set(QUILNEX_BACKEND_URL "https://backend.quilnex.invalid" CACHE STRING "Hosted backend URL")
set(QUILNEX_BACKEND_PUBLISHABLE_KEY "quilnex-publishable-key-placeholder" CACHE STRING "Hosted backend publishable key")
set(QUILNEX_SITE_URL "https://quilnex.invalid" CACHE STRING "Web site URL")
set(QUILNEX_ANALYTICS_HOST "https://analytics.quilnex.invalid" CACHE STRING "Analytics host")
set(QUILNEX_ANALYTICS_KEY "quilnex-analytics-key-placeholder" CACHE STRING "Analytics project key")

# Whether the build names a speech server: the built-in address is empty or a placeholder
# under the reserved .invalid domain when it does not. A build that names none builds the
# local speech server too, which scripts/start then runs for the program (it reads this
# from the cache).
if(QUILNEX_SPEECH_SERVER_URL MATCHES "^([a-z]+://)?[^/:]*\\.invalid([:/]|$)" OR QUILNEX_SPEECH_SERVER_URL STREQUAL "")
  set(QUILNEX_SPEECH_SERVER_NAMED OFF CACHE INTERNAL "Whether the build names a speech server")
else()
  set(QUILNEX_SPEECH_SERVER_NAMED ON CACHE INTERNAL "Whether the build names a speech server")
endif()


# The speech server's recognition boosting tables, one per scene (36-character ids given by
# the server's operator); every scene other than the four named ones uses the default.
set(QUILNEX_BOOSTING_TABLE_EMAIL "6f1c2a40-3b1e-4c52-9a0d-1e5b7c9d0a11" CACHE STRING "Boosting table of the email scene")
set(QUILNEX_BOOSTING_TABLE_CHAT "2b7e9d13-58a4-4f06-b3c1-7d2e4a6f8b22" CACHE STRING "Boosting table of the chat scene")
set(QUILNEX_BOOSTING_TABLE_CODE "9c4d1e7a-06b2-4d83-8e5f-3a1b6c2d9e33" CACHE STRING "Boosting table of the code scene")
set(QUILNEX_BOOSTING_TABLE_DOCUMENT "4a8f6b25-c9d1-4e70-a2b3-5f6e1d8c7a44" CACHE STRING "Boosting table of the document scene")
set(QUILNEX_BOOSTING_TABLE_DEFAULT "d3e5a7c9-1b2f-4a64-8c0d-9e7f2b4a6c55" CACHE STRING "Boosting table of every other scene")

configure_file(${CMAKE_CURRENT_LIST_DIR}/deployment.h.in
               ${CMAKE_BINARY_DIR}/generated/quilnex/deployment.h @ONLY)
