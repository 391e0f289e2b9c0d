# The token the application and the helper service share: chosen once per build tree unless given.
if(NOT TARVOLEN_HELPER_TOKEN)
  string(RANDOM LENGTH 64 ALPHABET 0123456789abcdef _token)
  set(TARVOLEN_HELPER_TOKEN ${_token} CACHE STRING "Access token shared with the helper service (64 hex digits)")
endif()
