# Debian ships the CMake package config only with the full libopencv-dev; the
# four module packages we need are enough, so fall back to finding them by hand.
find_package(OpenCV 4 QUIET COMPONENTS core imgproc imgcodecs videoio)
if(OpenCV_FOUND)
    set(MOSAIC_OPENCV_LIBS ${OpenCV_LIBS})
    set(MOSAIC_OPENCV_INCLUDES ${OpenCV_INCLUDE_DIRS})
else()
    find_path(MOSAIC_OPENCV_INCLUDES opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
    set(MOSAIC_OPENCV_LIBS)
    foreach(module core imgproc imgcodecs videoio)
        find_library(OPENCV_${module}_LIB opencv_${module} REQUIRED)
        list(APPEND MOSAIC_OPENCV_LIBS ${OPENCV_${module}_LIB})
    endforeach()
endif()
add_library(opencv_min INTERFACE)
target_include_directories(opencv_min SYSTEM INTERFACE ${MOSAIC_OPENCV_INCLUDES})
target_link_libraries(opencv_min INTERFACE ${MOSAIC_OPENCV_LIBS})

# The codec module's soname, for the programs that load it only when a
# picture format other than JPEG or PNG is asked for.
if(TARGET opencv_imgcodecs)
    get_target_property(MOSAIC_IMGCODECS_FILE opencv_imgcodecs LOCATION)
else()
    set(MOSAIC_IMGCODECS_FILE ${OPENCV_imgcodecs_LIB})
endif()
get_filename_component(MOSAIC_IMGCODECS_FILE ${MOSAIC_IMGCODECS_FILE} REALPATH)
execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${MOSAIC_IMGCODECS_FILE}
    OUTPUT_VARIABLE MOSAIC_IMGCODECS_HEADERS ERROR_QUIET)
if(MOSAIC_IMGCODECS_HEADERS MATCHES "SONAME +([^ \n]+)")
    set(MOSAIC_IMGCODECS_SONAME ${CMAKE_MATCH_1})
else()
    set(MOSAIC_IMGCODECS_SONAME ${MOSAIC_IMGCODECS_FILE})
endif()
# Its Debian package, named in the note when it is missing:
# libopencv_imgcodecs.so.406 is in libopencv-imgcodecs406.
string(REGEX REPLACE "\\.so\\." "" MOSAIC_IMGCODECS_PACKAGE "${MOSAIC_IMGCODECS_SONAME}")
string(REPLACE "_" "-" MOSAIC_IMGCODECS_PACKAGE "${MOSAIC_IMGCODECS_PACKAGE}")

# Dense optical flow, for tweenix's flow=1 only.
if(OpenCV_FOUND AND TARGET opencv_video)
    set(MOSAIC_OPENCV_VIDEO_LIB opencv_video)
else()
    find_library(MOSAIC_OPENCV_VIDEO_LIB opencv_video REQUIRED)
endif()
add_library(opencv_flow INTERFACE)
target_link_libraries(opencv_flow INTERFACE opencv_min ${MOSAIC_OPENCV_VIDEO_LIB})
