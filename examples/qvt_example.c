/* Adds a file to an archive, lists the archive and extracts the file again,
 * then checks that the copy equals the original.
 *
 *   qvt_example WORK_DIR
 *
 * Everything is written below WORK_DIR. Exit status 0 when every step did
 * what it should. */
#include <qvt/qvt.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

static void expect_ok(const char* what, int32_t status) {
    if (status != 0) {
        fprintf(stderr, "%s failed: %d (%s)\n", what, (int)status, QVT_ErrorText(status));
        ++failures;
    }
}

static char* join(const char* dir, const char* name) {
    size_t n = strlen(dir) + strlen(name) + 2;
    char* path = malloc(n);
    if (path == NULL) exit(2);
    snprintf(path, n, "%s/%s", dir, name);
    return path;
}

/* Reads a whole file; *size receives its length. NULL when it cannot. */
static char* read_file(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) return NULL;
    size_t capacity = 1 << 16, used = 0, n;
    char* data = malloc(capacity);
    while (data != NULL && (n = fread(data + used, 1, capacity - used, f)) > 0) {
        used += n;
        if (used == capacity) data = realloc(data, capacity *= 2);
    }
    fclose(f);
    *size = used;
    return data;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s WORK_DIR\n", argv[0]);
        return 2;
    }
    char* archive = join(argv[1], "example.qv");
    char* source = join(argv[1], "notes.txt");
    char* copy = join(argv[1], "out/notes copy.txt");
    char* missing = join(argv[1], "out/missing.txt");
    remove(archive);

    /* Some text worth compressing. */
    FILE* f = fopen(source, "wb");
    if (f == NULL) {
        perror(source);
        return 2;
    }
    for (int i = 0; i < 2000; ++i) fprintf(f, "line %d: the quick brown fox & the lazy dog\n", i);
    fclose(f);

    QvtAddResult added;
    expect_ok("add", QVT_AddFile(archive, source, "docs/notes.txt", "secret", &added, NULL));
    printf("added %u bytes, stored as %u\n", (unsigned)added.totalSize, (unsigned)added.totalStored);
    if (added.totalStored == 0 || added.totalStored >= added.totalSize) {
        fprintf(stderr, "add: %u bytes stored for %u\n", (unsigned)added.totalStored,
                (unsigned)added.totalSize);
        ++failures;
    }

    char* list = NULL;
    expect_ok("list", QVT_ListFile(archive, &list));
    if (list != NULL) {
        printf("%s\n", list);
        if (strstr(list, "<FN>docs/notes.txt</FN>") == NULL) {
            fprintf(stderr, "list does not name the entry\n");
            ++failures;
        }
    } else {
        ++failures;
    }
    free(list);

    int32_t exists = 0;
    expect_ok("exists", QVT_CheckFileExisted(archive, "docs/notes.txt", &exists));
    if (exists != 1) ++failures;

    expect_ok("extract", QVT_ExtractFile(archive, "docs/notes.txt", copy, "secret"));
    size_t original_size = 0, copy_size = 0;
    char* original = read_file(source, &original_size);
    char* restored = read_file(copy, &copy_size);
    if (original == NULL || restored == NULL || original_size != copy_size ||
        memcmp(original, restored, original_size) != 0) {
        fprintf(stderr, "the extracted copy differs from the original\n");
        ++failures;
    }
    free(original);
    free(restored);

    /* A name the archive does not hold: success, and no file. */
    expect_ok("extract of a missing name", QVT_ExtractFile(archive, "no/such/entry", missing, "secret"));
    f = fopen(missing, "rb");
    if (f != NULL) {
        fclose(f);
        fprintf(stderr, "extract of a missing name wrote a file\n");
        ++failures;
    }

    /* A wrong password is refused, with a text to show for it. */
    int32_t status = QVT_ExtractFile(archive, "docs/notes.txt", copy, "wrong");
    printf("wrong password: %d (%s)\n", (int)status, QVT_ErrorText(status));
    if (status == 0) ++failures;

    printf("%s\n", failures == 0 ? "example: all steps passed" : "example: FAILED");
    free(archive);
    free(source);
    free(copy);
    free(missing);
    return failures == 0 ? 0 : 1;
}
