# The Debian package: `cpack -G DEB` in the build folder (or the `package`
# target) makes pellora_<version>_<arch>.deb from what `cmake --install` puts
# under /usr. dpkg-shlibdeps works out the libraries the programs link; what
# they load without linking it is named here.

set(PELLORA_PACKAGE_MAINTAINER "Pellora <dev@pellora.cn>" CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellora)
set(CPACK_PACKAGE_VENDOR "Pellora")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${PELLORA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "佩洛拉 Pellora: English speaking practice / 英语口语练习")
# CPack puts the summary first and indents the rest, an empty line becoming " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Pellora helps Chinese-speaking learners practise spoken English: hold a
button and speak, the recognised text goes into a conversation with an AI
partner whose replies stream in and can be read aloud. Speech recognition
runs offline on the computer.

佩洛拉帮助说中文的学习者练习英语口语：按住按钮说英语，识别出的文字进入与
AI 的对话，回答逐字显示并可以朗读。语音识别在电脑上离线完成。")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debug information stays in the build folder; the package carries stripped programs.
set(CPACK_STRIP_FILES ON)

# Library dependencies from the ELF files. The bundled sherpa-onnx and
# onnxruntime in lib/pellora are the package's own: dpkg-shlibdeps is told
# where they are so it neither looks for them in another package nor fails.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# (dpkg-shlibdeps runs in the package's staging folder, hence the relative path.)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "usr/${PELLORA_INSTALL_PRIVATE_LIB}")
# Loaded at run time, not linked: the phoneme data espeak-ng reads, and a font
# with Chinese characters for the page (WebKit falls back to boxes without one).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "espeak-ng-data, fonts-wqy-microhei | fonts-noto-cjk | fonts-wqy-zenhei")
# A sound server for speaking and listening, and a Secret Service for the
# chat-service key; the application says so when either is missing.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse, gnome-keyring")

include(CPack)
