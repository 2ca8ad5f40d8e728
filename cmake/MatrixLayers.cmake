# The layers of the Matrix library, from the bottom up:
#   base   async runtime, bytes, URI, logging, JSON helpers
#   api    the HTTP client and the endpoints with their records
#   store  the database engine
#   encryption  end-to-end encryption (matrix/encryption/): it reaches the
#          network and the rooms only through interfaces the client implements
#   client the rest: rooms, sync processing
# A file's layer follows from its folder, so a new file lands in its folder's
# layer without a list to update. Four folders are mixed: matrix/src/utils/
# (client unless listed here), matrix/api/utils/ (base unless listed here),
# matrix/src/database/ (store unless listed here) and matrix/msc_extensions/
# (api unless listed here).
# Entries are paths without extension; the layer check (check_layers.cmake)
# fails when a file's includes say it belongs lower.
set(TANDREL_BASE_FILES
  matrix/src/utils/bytes
  matrix/src/utils/canonical_json
  matrix/src/utils/copy_map
  matrix/src/utils/html_escape
  matrix/src/utils/multi_lock
  matrix/src/utils/queued_to_device_event
  matrix/src/utils/regex
  matrix/src/utils/run_benchmarked
  matrix/src/utils/run_in_root
  matrix/src/utils/uri)
# The store's room operations read and write the room model's records; the
# poll operations and tallies work on rooms and events.
set(TANDREL_CLIENT_FILES
  matrix/src/database/room_storage
  matrix/msc_extensions/polls/poll_event_extension
  matrix/msc_extensions/polls/poll_room_extension)
# The keys of users and their signature chains belong to the encryption.
set(TANDREL_ENCRYPTION_FILES
  matrix/src/utils/device_keys_list)
set(TANDREL_API_FILES
  matrix/src/utils/http_client
  matrix/src/utils/http_timeout
  matrix/src/utils/soup_http_client
  matrix/src/utils/sync_update_extension
  matrix/src/utils/sync_update_item_count
  matrix/src/utils/to_device_event
  matrix/api/utils/answer_text)

# The layers each layer may include. The engine is not part of the library
# and may reach only its base.
set(TANDREL_LAYER_ALLOWS_base base)
set(TANDREL_LAYER_ALLOWS_api base api)
set(TANDREL_LAYER_ALLOWS_store base store)
set(TANDREL_LAYER_ALLOWS_encryption base api store encryption)
set(TANDREL_LAYER_ALLOWS_client base api store encryption client)
set(TANDREL_LAYER_ALLOWS_engine base engine)

# tandrel_matrix_layer(<path relative to the repository root> <out-var>)
# Sets out-var to base, api, store, encryption, client, engine, or "" for files
# outside.
function(tandrel_matrix_layer path out)
  string(REGEX REPLACE "\\.[^./]*$" "" stem "${path}")
  if(stem IN_LIST TANDREL_BASE_FILES)
    set(layer base)
  elseif(stem IN_LIST TANDREL_API_FILES)
    set(layer api)
  elseif(stem IN_LIST TANDREL_ENCRYPTION_FILES)
    set(layer encryption)
  elseif(stem IN_LIST TANDREL_CLIENT_FILES)
    set(layer client)
  elseif(path MATCHES "^matrix/src/utils/async/" OR path MATCHES "^matrix/api/utils/")
    set(layer base)
  elseif(path MATCHES "^matrix/(api|msc_extensions)/")
    set(layer api)
  elseif(path MATCHES "^matrix/src/database/")
    set(layer store)
  elseif(path MATCHES "^matrix/encryption/")
    set(layer encryption)
  elseif(path MATCHES "^matrix/")
    set(layer client)
  elseif(path MATCHES "^engine/")
    set(layer engine)
  else()
    set(layer "")
  endif()
  set(${out} ${layer} PARENT_SCOPE)
endfunction()
