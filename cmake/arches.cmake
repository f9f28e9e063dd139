# SPDX-License-Identifier: Zlib
# The architectures' facts from harness/arches.tsv, the table the harness and scripts/setup.sh
# read too: arch_facts(PREFIX COLUMN VALUE) sets PREFIX_DEBIAN, PREFIX_TRIPLE, PREFIX_PROCESSOR,
# PREFIX_QEMU_USER and PREFIX_STACKS (a list) from the row whose COLUMN (DEBIAN or PROCESSOR) is
# VALUE, or fails.
set(ARCHES_TABLE ${CMAKE_CURRENT_LIST_DIR}/../harness/arches.tsv)
function(arch_facts prefix column value)
  set(columns DEBIAN TRIPLE PROCESSOR FLAVOUR KERNEL_ARCH QEMU_SYSTEM QEMU_PACKAGE QEMU_USER STACKS)
  list(FIND columns ${column} at)
  file(STRINGS ${ARCHES_TABLE} rows REGEX "^[^#]")
  foreach(line IN LISTS rows)
    string(REPLACE "\t" ";" row "${line}")
    list(GET row ${at} found)
    if(found STREQUAL value)
      foreach(name DEBIAN TRIPLE PROCESSOR QEMU_USER STACKS)
        list(FIND columns ${name} i)
        list(GET row ${i} fact)
        string(REPLACE "," ";" fact "${fact}")
        set(${prefix}_${name} "${fact}" PARENT_SCOPE)
      endforeach()
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${ARCHES_TABLE}: no architecture whose ${column} is '${value}'")
endfunction()
