# Doxygen documents the declarations of a header, and warns about the
# undocumented ones, only when the header itself has a doc comment with
# @file; without one it leaves the whole header out silently. This fails
# for every header that lacks it.
#   cmake -DHEADERS="a.h;b.h" -P check_file_docs.cmake
set(_missing "")
foreach(h IN LISTS HEADERS)
  file(READ ${h} _text)
  if(NOT _text MATCHES "/\\*\\*[ \t\r\n*]*[@\\\\]file")
    list(APPEND _missing ${h})
  endif()
endforeach()
if(_missing)
  list(JOIN _missing "\n  " _list)
  message(FATAL_ERROR "public headers without a /** @file ... */ comment (Doxygen would skip "
    "their declarations unchecked):\n  ${_list}")
endif()
