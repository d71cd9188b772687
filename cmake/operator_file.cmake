# Installs a file that the operator may edit (the settings), run by
# `cmake --install`. lib/shipped.sha256 records the
# digest of what each installation shipped, in the form of sha256sum, so
# that the next one can tell an edited file from an untouched one:
# - missing, or still as last shipped: the new version is installed;
# - edited: it stays as it is, the new version goes beside it as NAME.dist,
#   and a line says so.
# An installation made before the record existed counts every file that
# differs from the new version as edited.

# The digest and the name of a line of the record; both empty for another line.
function(rz_record_line line out_hash out_name)
  string(FIND "${line}" "  " gap)
  set(hash "")
  set(name "")
  if(gap GREATER 0)
    string(SUBSTRING "${line}" 0 ${gap} hash)
    math(EXPR name_start "${gap} + 2")
    string(SUBSTRING "${line}" ${name_start} -1 name)
  endif()
  set(${out_hash} "${hash}" PARENT_SCOPE)
  set(${out_name} "${name}" PARENT_SCOPE)
endfunction()

# The digest recorded for `relative`, and the record's other lines.
function(rz_read_record record relative out_digest out_others)
  set(digest "")
  set(others "")
  if(EXISTS "${record}")
    file(STRINGS "${record}" lines)
    foreach(line IN LISTS lines)
      rz_record_line("${line}" hash name)
      if(name STREQUAL relative)
        set(digest "${hash}")
      else()
        string(APPEND others "${line}\n")
      endif()
    endforeach()
  endif()
  set(${out_digest} "${digest}" PARENT_SCOPE)
  set(${out_others} "${others}" PARENT_SCOPE)
endfunction()

# Copies through a temporary file, so that an interrupted install never
# leaves half a file under the operator's name.
function(rz_copy_whole source target)
  file(COPY_FILE "${source}" "${target}.new")
  file(RENAME "${target}.new" "${target}")
endfunction()

function(rz_install_operator_file source relative)
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(target "${root}/${relative}")
  set(record "${root}/lib/shipped.sha256")
  file(SHA256 "${source}" new_digest)
  rz_read_record("${record}" "${relative}" old_digest others)
  get_filename_component(dir "${target}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  if(NOT EXISTS "${target}")
    message(STATUS "Installing: ${target}")
    rz_copy_whole("${source}" "${target}")
  else()
    file(SHA256 "${target}" digest)
    if(digest STREQUAL new_digest)
      message(STATUS "Up-to-date: ${target}")
    elseif(digest STREQUAL old_digest)
      message(STATUS "Installing: ${target}")
      rz_copy_whole("${source}" "${target}")
    else()
      rz_copy_whole("${source}" "${target}.dist")
      message(STATUS "Keeping: ${target} (changed since it was installed); the new version is ${target}.dist")
    endif()
  endif()
  file(WRITE "${record}.new" "${others}${new_digest}  ${relative}\n")
  file(RENAME "${record}.new" "${record}")
endfunction()

# Up to 0.26 the probe's trusted roots were lib/rootstore, a copy of the
# system's CA bundle made at install time. The probe now reads the system's
# bundle as it is at each run, and the operator's own roots from
# etc/local-roots.pem, which no installation writes. A copy still as it
# was installed goes; the roots an operator added to an edited one are
# carried into etc/local-roots.pem (cmake/carry-roots.sh) and the copy is
# kept as lib/rootstore.old.
function(rz_retire_rootstore carry_script system_bundle)
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(old "${root}/lib/rootstore")
  set(record "${root}/lib/shipped.sha256")
  rz_read_record("${record}" lib/rootstore installed_digest others)
  if(EXISTS "${record}")
    file(WRITE "${record}.new" "${others}")
    file(RENAME "${record}.new" "${record}")
  endif()
  if(NOT EXISTS "${old}")
    return()
  endif()
  file(SHA256 "${old}" digest)
  if(NOT digest STREQUAL installed_digest)
    execute_process(COMMAND sh "${carry_script}" "${old}" "${system_bundle}" "${root}/etc/local-roots.pem"
                    OUTPUT_VARIABLE carried OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    if(carried)
      string(REPLACE "\n" "; " carried "${carried}")
      message(STATUS "Carried: the roots added to ${old} into ${root}/etc/local-roots.pem (${carried}); the old file is ${old}.old")
      file(RENAME "${old}" "${old}.old")
      return()
    endif()
  endif()
  message(STATUS "Removing: ${old} (the probe reads the system's CA bundle itself)")
  file(REMOVE "${old}")
endfunction()
