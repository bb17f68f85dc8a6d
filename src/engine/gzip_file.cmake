# cmake -DIN=<file> -DOUT=<file> -DGZIP=<gzip> -P gzip_file.cmake
# Compresses IN into OUT without a file name and with modification time 0, so that the
# bytes depend on IN's content alone.
execute_process(COMMAND "${GZIP}" -n -c "${IN}"
                OUTPUT_FILE "${OUT}.part"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}.part")
  message(FATAL_ERROR "gzip ${IN} failed: ${rc}")
endif()
file(RENAME "${OUT}.part" "${OUT}")
