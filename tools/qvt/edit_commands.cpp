// qvt delete (one walk for every name, archive/batch.h) and compact.
#include <cstdio>
#include <memory>

#include "archive/batch.h"
#include "archive/errors.h"
#include "archive/qvt.h"
#include "tools/qvt/cli.h"

namespace qvt {

namespace {

// The state both callbacks of one delete walk share through BatchRequest::context. RunDelete fills
// it, SelectForDelete asks the selection, ReportDeleted counts refusals in it, and RunDelete turns
// that count into the exit status after the walk.
struct DeleteRun {
    std::string archive;
    // Borrowed from RunDelete's local, which outlives the walk. It must be set before
    // DeleteSelected runs, because SelectForDelete follows it without a check.
    Selection* selection = nullptr;
    bool verbose = false;
    int refused = 0;
};

// Builds the name from pointer and length, so a NUL byte inside it does not cut it short before
// matching. The destination parameter stays unused, as deleting writes no file.
bool SelectForDelete(void* context, const BatchRecord& record, std::string*) {
    auto* run = static_cast<DeleteRun*>(context);
    return run->selection->Takes(std::string(record.name, record.nameLength));
}

void ReportDeleted(void* context, const BatchRecord& record, int32_t status) {
    auto* run = static_cast<DeleteRun*>(context);
    const std::string name(record.name, record.nameLength);
    // This status concerns one entry only: it is counted as refused and the run goes on to the
    // summary.
    if (status == kInvalidArgument) {
        std::fprintf(stderr, "qvt: %s: cannot delete '%s' (NUL byte in the name)\n",
                     Printable(run->archive).c_str(), Printable(name).c_str());
        ++run->refused;
        return;
    }
    if (status == 0 && run->verbose) std::printf("deleted %s\n", Printable(name).c_str());
}

}  // namespace

int RunDelete(Args& args) {
    const std::vector<std::string> excludes = args.Values("--exclude", "-x");
    const bool verbose = args.Flag("--verbose", "-v");
    if (args.WantsHelp()) {
        Usage("delete",
              "ARCHIVE SELECTION... [-x PATTERN] [-v]\n"
              "Marks every live entry that a SELECTION takes deleted, in one pass: an entry\n"
              "name, a directory (the directory record and everything below it), or a shell\n"
              "pattern ('*.tmp'). The bytes stay until 'qvt compact' removes them (see\n"
              "'qvt deleted-size'). When the archive cannot be rewritten, no entry is deleted.\n"
              "  -x, --exclude PATTERN   keep entries whose name, last part or a directory\n"
              "                          above matches PATTERN (may be repeated)\n"
              "  -v, --verbose           list each entry deleted\n"
              "Exits 1 when a SELECTION matched no live entry (the others are deleted).\n");
        return kExitOk;
    }
    std::vector<std::string> words;
    if (!args.Positional(&words, "delete")) return kExitUsage;
    // The archive alone is not enough here, unlike for extract, where an empty selection means
    // every live entry.
    if (words.size() < 2) {
        std::fprintf(stderr, "qvt delete: expected ARCHIVE and at least one NAME\n");
        return kExitUsage;
    }
    // A reference into words, whose buffer request.archivePath also uses, so words must stay
    // unchanged until the walk is over.
    const std::string& archive = words[0];
    if (!ArchiveExists(archive)) return kExitFailed;
    std::vector<std::string> operands(words.begin() + 1, words.end());
    Selection selection(operands, excludes);
    DeleteRun run;
    run.archive = archive;
    run.selection = &selection;
    run.verbose = verbose;
    BatchRequest request;
    request.archivePath = archive.c_str();
    request.select = SelectForDelete;
    request.report = ReportDeleted;
    request.context = &run;
    uint32_t deleted = 0;
    int32_t status = DeleteSelected(request, &deleted);
    if (status != 0) {
        ReportFailure(archive, "cannot delete", status);
        return kExitFailed;
    }
    int result = kExitOk;
    // Asked only after a walk that succeeded, since the selection learns what matched from the
    // entries offered to it.
    for (const std::string& name : selection.Unmatched()) {
        std::fprintf(stderr, "qvt: %s: no live entry named '%s'\n", Printable(archive).c_str(),
                     Printable(name).c_str());
        result = kExitFailed;
    }
    if (verbose) std::printf("%u deleted\n", static_cast<unsigned>(deleted));
    // An unmatched name outranks a refusal: one refused entry alone gives kExitProblems, but
    // together with an unmatched name the result stays kExitFailed.
    return run.refused && result == kExitOk ? kExitProblems : result;
}

int RunCompact(Args& args) {
    const bool quiet = args.Flag("--quiet", "-q");
    if (args.WantsHelp()) {
        Usage("compact",
              "ARCHIVE [-q]\n"
              "Removes deleted entries and bytes behind the last entry, in place.\n"
              "  -q, --quiet   no message and no progress line\n");
        return kExitOk;
    }
    std::vector<std::string> words;
    if (!args.Positional(&words, "compact")) return kExitUsage;
    if (words.size() != 1) {
        std::fprintf(stderr, "qvt compact: expected one archive\n");
        return kExitUsage;
    }
    if (!ArchiveExists(words[0])) return kExitFailed;
    // Read before compacting, because the closing message tells how much was removed. If this call
    // fails, the compaction is skipped and the failure branch below reports it.
    uint32_t deleted = 0;
    int32_t status = QVT_GetCumulatedDeletedSize(words[0].c_str(), &deleted);
    if (status == 0) {
        // Progress keeps a pointer to watch, so watch is declared first and destroyed last. Both
        // end with this block, before a message is printed.
        ArchiveWatch watch{words[0]};
        std::unique_ptr<Progress> progress;
        if (!quiet)
            progress = std::make_unique<Progress>("compacting", ArchiveSize(words[0]), ArchiveProbe, &watch);
        status = QVT_CompressArchive(words[0].c_str());
    }
    if (status != 0) {
        ReportFailure(words[0], "cannot compact", status);
        return kExitFailed;
    }
    if (!quiet)
        std::printf("compacted %s (%u bytes of deleted entries removed)\n", Printable(words[0]).c_str(),
                    static_cast<unsigned>(deleted));
    return kExitOk;
}

}  // namespace qvt
