# Installs a file that the operator may edit (the settings, the probe's
# trusted roots), run by `cmake --install`. lib/shipped.sha256 records the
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
