cmake_policy(SET CMP0057 NEW)
# Writes a C++ source holding every file of RESOURCE_DIR as a byte array, in a fixed order
# (the order in which lookups search them), so the program needs no files beside itself.
set(ORDER
  UserInterface.xrc language.txt license.txt usb.png usb_vert1.png usb_vert2.png usb_vert3.png
  bullet_red.png bullet_orange.png bullet_green.png lock_yellow.png star.png webcam.png iphone.png
  mass_storage.png printer.png bluetooth.png keyboard.png mouse.png connect.png audio.png
  monitor_link.png smartcard.png sign-error-icon.png sign-warning-icon.png sign-info-icon.png)
set(TEXT_KINDS UserInterface.xrc language.txt license.txt)

set(out "// Generated at build time from resources/; do not edit.\n#include \"app/EmbeddedResource.h\"\n\n")
set(table "")
set(index 0)
foreach(name IN LISTS ORDER)
  set(path "${RESOURCE_DIR}/${name}")
  if(EXISTS "${path}")
    file(READ "${path}" hex HEX)
  else()
    set(hex "")
  endif()
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND out "static const unsigned char res${index}[] = {${bytes}0x00};\n")
  if(name IN_LIST TEXT_KINDS)
    set(kind "EmbeddedResource::Text")
  else()
    set(kind "EmbeddedResource::Picture")
  endif()
  string(APPEND table "  {\"${name}\", res${index}, ${size}, ${kind}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND out "\nconst EmbeddedResource kEmbeddedResources[] = {\n${table}};\n")
string(APPEND out "const unsigned kEmbeddedResourceCount = ${index};\n")
file(WRITE "${OUTPUT}.tmp" "${out}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
