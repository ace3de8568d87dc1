// The files of a cache as every tool asks about them: which frames of a base path lie
// in its folder, and whether two paths name one file (links and spellings such as "./"
// resolved), so that no tool replaces what it reads.
#pragma once

#include <string>
#include <vector>

namespace simscene {

/// The frames of `base` (as MakeOutputName names them) from `first` to `last` that
/// exist, in increasing order. The folder is listed once, so a long range costs no
/// more than the folder's size.
std::vector<int> ExistingFrames(const std::wstring& base, int first, int last);

/// The folder of `path` resolved (links and "." / ".." taken out) followed by its file
/// name; the path itself when its folder cannot be resolved. Two base paths whose
/// frames are the same files give the same text, whether or not the frames exist.
std::wstring ResolvedFolderAndName(const std::wstring& path);

/// Whether both paths exist and are the same file (through their links).
bool SameFile(const std::wstring& a, const std::wstring& b);

/// Whether `path` exists (a dangling link counts: writing it would create its target).
bool Exists(const std::wstring& path);

}  // namespace simscene
