// Images of sizes a test chooses, shared by the tests and the stand-in
// tool: real images (libpng decodes them) whose pixels a stand-in result
// keeps, so that the program's check of every result lets them through.
#ifndef SHRINKDIR_TESTS_SUPPORT_TINY_IMAGES_H_
#define SHRINKDIR_TESTS_SUPPORT_TINY_IMAGES_H_

#include <cstddef>
#include <cstdint>
#include <string>

// One PNG chunk as it is stored: length, type, data, CRC.
std::string PngChunk(const std::string& type, const std::string& data);

// The size of the smallest PNG that TinyPng makes.
std::size_t TinyPngBaseSize();

// A 1x1 grey PNG of exactly size bytes: TinyPngBaseSize(), or at least 12
// more (a private chunk, "shRk", fills it up; nothing reads it).
std::string TinyPng(std::size_t size);

// A 1x1 24-bit BMP of exactly size bytes, 58 or more (filled up after its
// pixels).
std::string TinyBmp(std::size_t size);

// A tiny image named name of exactly size bytes: a BMP when name ends in
// ".bmp" (in any case), else a PNG. Where size is too small for one, size
// bytes that are no image.
std::string ImageOfSize(const std::string& name, std::size_t size);

// For the stand-in: the same image as png (a PNG file), with its image data
// compressed again as tightly as zlib can, its "shRk" chunks dropped, and a
// new one added so that it is exactly size bytes where the image can be
// made that small (else it is as small as it gets). False when png does not
// hold PNG chunks whose image data inflates.
bool ShrunkPng(const std::string& png, std::size_t size, std::string* out);

// For the stand-in: a PNG of the width and height of bmp (a BMP file), all
// black, of exactly size bytes where it can be made that small (else as
// small as it gets). False when bmp has no BMP header to read them from.
bool PngOfBmp(const std::string& bmp, std::size_t size, std::string* out);

// For the stand-in, each of a PNG whose image data is one zlib stream of
// 8-bit RGB rows filtered with "none" (as MakePng writes them); false for
// any other:
//  - RepixelledPng: the same PNG with one pixel's red changed;
//  - BrokenStreamPng: the same PNG with the checksum of its compressed data
//    changed and every CRC made to match, so that only inflating to the
//    stream's end finds it;
//  - PalettePng: the same pixels written as a palette image (at most 256
//    colours).
bool RepixelledPng(const std::string& png, std::string* out);
bool BrokenStreamPng(const std::string& png, std::string* out);
bool PalettePng(const std::string& png, std::string* out);

#endif  // SHRINKDIR_TESTS_SUPPORT_TINY_IMAGES_H_
