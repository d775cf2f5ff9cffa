#pragma once

// Keeps descriptors 0, 1 and 2 taken. A program started with standard input,
// output or error closed would otherwise hand those numbers to the next files
// it opens, and the framework's file streams take a file opened as descriptor
// 0 for one that did not open (they read nothing from it and never close it).
// Each closed one of the three is opened on /dev/null. Returns false when one
// of them could not be opened.
bool keepStandardDescriptorsTaken();
