// Run control: one pass of the optimiser over a directory.
#ifndef SHRINKDIR_RUN_RUN_H_
#define SHRINKDIR_RUN_RUN_H_

#include <cstdint>
#include <string>
#include <vector>

#include "shared/shared.h"
#include "worker/workroom.h"

// Exit statuses of the program.
constexpr int kExitOk = 0;          // every file measured and optimised
constexpr int kExitFailed = 1;      // some file failed or was left unprocessed, or no listing
constexpr int kExitUsage = 2;       // a mistake in the arguments
constexpr int kExitNotFound = 127;  // no optimiser to run, as a shell says of a command

// The line written to standard error at the end of a run when a person
// reads it: how many of the files listed were reported, how many failed, the
// sizes before and after summed over the files measured both times, and the
// time taken. Without a line end.
std::string SummaryLine(unsigned int files, unsigned int reported, unsigned int failed,
                        std::uint64_t before, std::uint64_t after, double seconds);

// The line that --summary writes before SummaryLine: how many files were
// optimised, left unchanged, skipped and failed, the bytes saved, and the
// PNGs made from BMPs with their bytes. Without a line end.
std::string TallyLine(const RunTally& tally, unsigned int failed);

// Replaces the contents of *queue with every entry of the directory whose
// names match prefix + "*.bmp", then every one matching prefix + "*.png",
// each as prefix followed directly by the entry's name, in the order the
// directory search yields them. Returns why the directory could not be read
// (what was listed before it failed stays), or "" when it could.
std::string ListImageFiles(const std::string& prefix, JobQueue* queue);

// Makes the runs that follow hand out their files largest first
// (OrderLargestFirst) instead of in listing order. Main thread, before
// CompressDirectory.
void HandOutLargestFirst(bool largest_first);
// For -r: ListImageFiles(prefix), then the same in every directory below
// the prefix's own, breadth first, each directory's BMPs then its PNGs. At
// the top, only directories whose names begin as the prefix's last
// component does are entered. Symbolic links (and junctions) to
// directories are not followed, no other file system is entered, and no
// run's room. Returns why the prefix's own directory could not be read;
// each directory below it that could not be read is named in *unread with
// why ("DIR: REASON"). Each directory whose files were listed is put in
// *listed with what it was then.
std::string ListImageTree(const std::string& prefix, JobQueue* queue,
                          std::vector<std::string>* unread, ListedDirectories* listed);

// Lists the files, prints the banner, runs up to `threads` workers (never
// more than there are files) at `level` and waits for all of them. Returns
// kExitOk or kExitFailed (also when the directory could not be read, which
// one line on standard error then says). When nothing matches, standard
// error names the two patterns, and the run is no failure. When standard
// error is a terminal, ends with SummaryLine there; with --summary
// (ActiveRunOptions), with TallyLine and SummaryLine wherever it goes. Main
// thread only.
int CompressDirectory(const std::string& prefix, unsigned int threads, unsigned int level);

#endif  // SHRINKDIR_RUN_RUN_H_
