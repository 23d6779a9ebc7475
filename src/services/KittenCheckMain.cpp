// pellora-kitten-check MODEL_DIR: loads an offline voice folder and speaks a
// word, in a process of its own, because sherpa-onnx ends the whole process on
// some damaged model files. Exit status 0: the folder is usable.

#include "services/KittenTts.h"

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    return pellora::KittenTts::checkModelDirInThisProcess(argv[1]);
}
