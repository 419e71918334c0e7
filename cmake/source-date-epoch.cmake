# The time that every package and the Windows program's header carry instead of the time of the
# build, so that building the same sources twice gives the same bytes: as in Debian's own builds,
# the date of the latest entry of packaging/changelog, in seconds since 1970 (UTC). A
# SOURCE_DATE_EPOCH in the environment of cpack or of the link overrides it
# (packaging/CPackOptions.cmake, win/link-with-epoch.cmake).

# Days from 1970-01-01 to the given day of the proleptic Gregorian calendar, for years from 1970 on.
function(parprep_days_since_1970 year month day out_var)
  # Counted from 1 March, so that the leap day ends a year.
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR month "${month} + 9")
  else()
    math(EXPR month "${month} - 3")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_year "(153 * ${month} + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era
       "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
  set(${out_var} ${days} PARENT_SCOPE)
endfunction()

# The time of the first trailer line (" -- NAME <ADDRESS>  Tue, 15 Dec 2026 04:08:03 +0000") of a
# Debian change log, as seconds since 1970.
function(parprep_changelog_epoch changelog out_var)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  set(date_pattern "^ -- .*>  [A-Z][a-z][a-z], +([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) "
                   "([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) ([-+])([0-9][0-9])([0-9][0-9])$")
  string(CONCAT date_pattern ${date_pattern})
  file(STRINGS "${changelog}" trailers REGEX "^ -- ")
  list(GET trailers 0 latest)
  if(NOT latest MATCHES "${date_pattern}")
    message(FATAL_ERROR "${changelog}: no date in the form of Debian's change logs in: ${latest}")
  endif()
  # Every field, before another regular expression overwrites the matches; a leading zero
  # dropped, which math() would not take for decimal.
  foreach(field IN ITEMS 1 2 3 4 5 6 7 8 9)
    set(field_${field} "${CMAKE_MATCH_${field}}")
  endforeach()
  foreach(field IN ITEMS 1 4 5 6 8 9)
    string(REGEX REPLACE "^0([0-9])$" "\\1" field_${field} "${field_${field}}")
  endforeach()
  list(FIND months "${field_2}" month_index)
  if(month_index LESS 0)
    message(FATAL_ERROR "${changelog}: no month ${field_2} in: ${latest}")
  endif()
  math(EXPR month "${month_index} + 1")
  parprep_days_since_1970(${field_3} ${month} ${field_1} days)
  # The time is local: a zone east of Greenwich (+) is ahead of UTC.
  set(sign "${field_7}")
  math(EXPR offset "(${field_8} * 60 + ${field_9}) * 60")
  if(sign STREQUAL "+")
    math(EXPR offset "-${offset}")
  endif()
  math(EXPR epoch
       "${days} * 86400 + ${field_4} * 3600 + ${field_5} * 60 + ${field_6} + (${offset})")
  set(${out_var} ${epoch} PARENT_SCOPE)
endfunction()
