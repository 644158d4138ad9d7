// qvt delete and compact.
#include <cstdio>

#include "archive/qvt.h"
#include "tools/qvt/cli.h"

namespace qvt {

int RunDelete(Args& args) {
    if (args.WantsHelp()) {
        Usage("delete",
              "ARCHIVE NAME...\n"
              "Marks the first live entry of each NAME deleted. The bytes stay until\n"
              "'qvt compact' removes them (see 'qvt deleted-size').\n");
        return kExitOk;
    }
    std::vector<std::string> words;
    if (!args.Positional(&words, "delete")) return kExitUsage;
    if (words.size() < 2) {
        std::fprintf(stderr, "qvt delete: expected ARCHIVE and at least one NAME\n");
        return kExitUsage;
    }
    const std::string& archive = words[0];
    int missing = 0;
    for (size_t i = 1; i < words.size(); ++i) {
        int32_t found = 0;
        int32_t status = QVT_CheckFileExisted(archive.c_str(), words[i].c_str(), &found);
        if (status != 0) {
            ReportFailure(archive, "cannot search", status);
            return kExitFailed;
        }
        if (!found) {
            std::fprintf(stderr, "qvt: %s: no live entry named '%s'\n", archive.c_str(), words[i].c_str());
            ++missing;
            continue;
        }
        status = QVT_DeleteFile(archive.c_str(), words[i].c_str());
        if (status != 0) {
            ReportFailure(archive, "cannot delete '" + words[i] + "'", status);
            return kExitFailed;
        }
    }
    return missing ? kExitFailed : kExitOk;
}

int RunCompact(Args& args) {
    if (args.WantsHelp()) {
        Usage("compact",
              "ARCHIVE\n"
              "Removes deleted entries and bytes behind the last entry, in place.\n");
        return kExitOk;
    }
    std::vector<std::string> words;
    if (!args.Positional(&words, "compact")) return kExitUsage;
    if (words.size() != 1) {
        std::fprintf(stderr, "qvt compact: expected one archive\n");
        return kExitUsage;
    }
    uint32_t deleted = 0;
    int32_t status = QVT_GetCumulatedDeletedSize(words[0].c_str(), &deleted);
    if (status == 0) status = QVT_CompressArchive(words[0].c_str());
    if (status != 0) {
        ReportFailure(words[0], "cannot compact", status);
        return kExitFailed;
    }
    std::printf("compacted %s (%u bytes of deleted entries removed)\n", words[0].c_str(),
                static_cast<unsigned>(deleted));
    return kExitOk;
}

}  // namespace qvt
