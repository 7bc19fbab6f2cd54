# Addresses and keys of the services Quilnex talks to. They are set per deployment
# (cmake -DQUILNEX_SPEECH_SERVER_URL=...) and compiled into one generated header;
# each can also be replaced at run time by its environment variable.
set(QUILNEX_SPEECH_SERVER_URL "https://speech.quilnex.invalid/api" CACHE STRING "Built-in speech server base URL (https, path /api)")
set(QUILNEX_BACKEND_URL "https://backend.quilnex.invalid" CACHE STRING "Hosted backend URL")
set(QUILNEX_BACKEND_PUBLISHABLE_KEY "quilnex-publishable-key-placeholder" CACHE STRING "Hosted backend publishable key")
set(QUILNEX_SITE_URL "https://quilnex.invalid" CACHE STRING "Web site URL")
set(QUILNEX_ANALYTICS_HOST "https://analytics.quilnex.invalid" CACHE STRING "Analytics host")
set(QUILNEX_ANALYTICS_KEY "quilnex-analytics-key-placeholder" CACHE STRING "Analytics project key")

configure_file(${CMAKE_CURRENT_LIST_DIR}/deployment.h.in
               ${CMAKE_BINARY_DIR}/generated/quilnex/deployment.h @ONLY)
