# Lays out the two packaged Live2D models under DEST (the asset root's live2d/ folder):
# our own model3.json from MODELS (the repository's live2d/ folder), every other file from the
# sample characters in SAMPLES. Without the samples nothing is laid out and the build goes on;
# the document then shows its placeholder character. Files are copied only when they differ.
#   cmake -DSAMPLES=... -DMODELS=... -DDEST=... -P layout-models.cmake
cmake_minimum_required(VERSION 3.25)

function(_copy src dst)
  if(NOT EXISTS "${src}")
    message(WARNING "packaged models: ${src} is missing; ${dst} is left out")
    return()
  endif()
  get_filename_component(dir "${dst}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  file(COPY_FILE "${src}" "${dst}" ONLY_IF_DIFFERENT)
endfunction()

if(NOT SAMPLES OR NOT EXISTS "${SAMPLES}/Mao" OR NOT EXISTS "${SAMPLES}/Hiyori")
  return()
endif()

# mao_pro_zh
set(out "${DEST}/mao_pro_zh/runtime")
set(in "${SAMPLES}/Mao")
_copy("${MODELS}/mao_pro_zh/runtime/mao_pro.model3.json" "${out}/mao_pro.model3.json")
foreach(part moc3 physics3.json pose3.json cdi3.json)
  _copy("${in}/Mao.${part}" "${out}/mao_pro.${part}")
endforeach()
_copy("${in}/Mao.2048/texture_00.png" "${out}/mao_pro.4096/texture_00.png")
foreach(i RANGE 1 8)
  _copy("${in}/expressions/exp_0${i}.exp3.json" "${out}/expressions/exp_0${i}.exp3.json")
endforeach()
foreach(name mtn_01 mtn_02 mtn_03 mtn_04 special_01 special_02 special_03)
  _copy("${in}/motions/${name}.motion3.json" "${out}/motions/${name}.motion3.json")
endforeach()

# hiyori_pro_zh
set(out "${DEST}/hiyori_pro_zh/runtime")
set(in "${SAMPLES}/Hiyori")
_copy("${MODELS}/hiyori_pro_zh/runtime/hiyori_pro_t11.model3.json" "${out}/hiyori_pro_t11.model3.json")
foreach(part moc3 physics3.json pose3.json cdi3.json)
  _copy("${in}/Hiyori.${part}" "${out}/hiyori_pro_t11.${part}")
endforeach()
foreach(n 00 01)
  _copy("${in}/Hiyori.2048/texture_${n}.png" "${out}/hiyori_pro_t11.2048/texture_${n}.png")
endforeach()
foreach(n 01 02 03 04 05 06 07 08 09 10)
  _copy("${in}/motions/Hiyori_m${n}.motion3.json" "${out}/motion/hiyori_m${n}.motion3.json")
endforeach()
