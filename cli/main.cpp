// imagegraft on the command line: graft a model into an image, check that it would go,
// list an image's sections, or copy its model section out to a file.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "image/extract.h"
#include "image/listing.h"
#include "image/patch.h"

namespace {

constexpr int done = 0;
constexpr int refused = 1;
constexpr int usageError = 2;

int refuse(const std::string& message) {
    std::cerr << "imagegraft: " << message << '\n';
    return refused;
}

int graftOrCheck(const std::string& image, const std::string& model, const GraftOptions& options) {
    const PatchReport report = graftModel(image.c_str(), model.c_str(), options);
    if (!report.grafted()) return refuse(describePatch(report, image, model));
    const std::uint64_t free = report.sectionLength - report.modelLength;
    if (options.checkOnly) {
        std::cout << model << " fits " << image << ": " << byteCount(report.modelLength)
                  << " would go at offset " << report.sectionStart << ", " << free << " of the "
                  << byteCount(report.sectionLength) << " of its model section would stay free\n";
    } else {
        std::cout << "grafted " << model << " into " << image << ": " << byteCount(report.modelLength)
                  << " at offset " << report.sectionStart << ", " << free << " of the "
                  << byteCount(report.sectionLength) << " of its model section stay free\n";
    }
    return done;
}

nlohmann::ordered_json listingJson(const std::string& image, const SectionListing& listing) {
    nlohmann::ordered_json sections = nlohmann::ordered_json::array();
    for (const ListedSection& s : listing.sections) {
        sections.push_back({
            {"index", s.index},
            {"name", displayName(s.name)},
            {"flags", s.flags},
            {"stored", s.stored},
            {"offset", s.offset ? nlohmann::ordered_json(*s.offset) : nlohmann::ordered_json(nullptr)},
            {"length", s.length},
            {"isModelSection", s.isModelSection},
            {"truncated", s.truncated},
        });
    }
    return {
        {"image", displayName(image)},
        {"imageLength", listing.imageLength},
        {"headerLength", listing.headerLength},
        {"tableOffset", listing.tableOffset},
        {"tableLength", listing.tableLength},
        {"formatByte", listing.formatByte},
        {"sectionCount", listing.sectionCount},
        {"modelSection",
         listing.modelSection ? nlohmann::ordered_json(*listing.modelSection) : nlohmann::ordered_json(nullptr)},
        {"modelRoom", listing.modelRoom},
        {"problem", listing.problem ? nlohmann::ordered_json(*listing.problem) : nlohmann::ordered_json(nullptr)},
        {"sections", sections},
    };
}

// Pads text to width, counting each UTF-8 sequence as one column.
std::string padded(const std::string& text, std::size_t width) {
    const auto columns = static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    return text + std::string(width > columns ? width - columns : 0, ' ');
}

std::string rightAligned(const std::string& text, std::size_t width) {
    return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

std::string hexByte(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

void printTable(const std::string& image, const SectionListing& listing) {
    std::cout << image << ": " << byteCount(listing.imageLength) << ", header "
              << byteCount(listing.headerLength) << ", section table at offset "
              << listing.tableOffset << " (" << byteCount(listing.tableLength) << ", format "
              << listing.formatByte << "), " << listing.sectionCount << " entries\n";
    std::vector<std::string> names;
    std::size_t nameWidth = 4, offsetWidth = 6, lengthWidth = 6;
    for (const ListedSection& s : listing.sections) {
        names.push_back(displayName(s.name));
        nameWidth = std::max(nameWidth, names.back().size());
        if (s.offset) offsetWidth = std::max(offsetWidth, std::to_string(*s.offset).size());
        lengthWidth = std::max(lengthWidth, std::to_string(s.length).size());
    }
    std::cout << "index  " << padded("name", nameWidth) << "  stored  flags  "
              << rightAligned("offset", offsetWidth) << "  " << rightAligned("length", lengthWidth)
              << '\n';
    for (std::size_t i = 0; i < listing.sections.size(); ++i) {
        const ListedSection& s = listing.sections[i];
        std::cout << rightAligned(std::to_string(s.index), 5) << "  " << padded(names[i], nameWidth)
                  << "  " << (s.stored ? "yes   " : "no    ") << "  " << hexByte(s.flags) << "   "
                  << rightAligned(s.offset ? std::to_string(*s.offset) : "-", offsetWidth) << "  "
                  << rightAligned(std::to_string(s.length), lengthWidth);
        if (s.truncated) std::cout << "  truncated";
        if (s.isModelSection) {
            std::cout << "  <- model section, room for " << byteCount(listing.modelRoom);
        }
        std::cout << '\n';
    }
    if (!listing.modelSection && !listing.problem) {
        std::cout << "no stored section named \"model.dlm\": nothing can be grafted\n";
    }
}

int list(const std::string& image, bool json) {
    SectionListing listing;
    const PatchReport report = listSections(image.c_str(), listing);
    if (!report.grafted()) return refuse(describePatch(report, image, ""));
    if (json) {
        std::cout << listingJson(image, listing).dump(2) << '\n';
    } else {
        printTable(image, listing);
    }
    if (listing.problem) {
        return refuse("image '" + image + "' has a malformed section table, listed as far as it goes: " +
                      *listing.problem);
    }
    return done;
}

int extract(const std::string& image, const std::string& out, const ExtractOptions& options) {
    const PatchReport report = extractModel(image.c_str(), out.c_str(), options);
    if (!report.grafted()) return refuse(describePatch(report, image, out));
    std::cout << "extracted " << byteCount(report.modelLength) << " of the model section of " << image
              << " (offset " << report.sectionStart << ", " << byteCount(report.sectionLength)
              << ") into " << out << '\n';
    return done;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Graft a model file into the model section of a boot image, in place, or list "
                 "and extract what an image holds.",
                 "imagegraft"};
    app.set_version_flag("--version", std::string("imagegraft ") + IMAGEGRAFT_VERSION);
    app.require_subcommand(1);
    app.footer(
        "Exit status: 0 when the command did what it says (for check: the graft would be "
        "made), 1 when it was refused or failed, 2 for a usage error. Messages go to "
        "standard error.\n\n"
        "A graft overwrites the start of the image's first stored section named "
        "\"model.dlm\" with the model file's bytes, when they fit. No other byte changes and "
        "the image keeps its length; a refused graft changes nothing. Run "
        "'imagegraft COMMAND --help' for the options of a command.");

    std::string image, model, out;
    bool sync = false, json = false, force = false;
    std::uint64_t length = 0;

    CLI::App* graft = app.add_subcommand("graft", "IMAGE MODEL [--sync]: graft the file MODEL (the path as given) into IMAGE; "
                                      "--sync makes the write durable (fdatasync) before success");
    graft->add_option("IMAGE", image, "the boot image")->required();
    graft->add_option("MODEL", model, "the model file")->required();
    graft->add_flag("--sync", sync, "make the write durable (fdatasync) before reporting success");

    CLI::App* check = app.add_subcommand("check", "IMAGE MODEL: make every check of a graft, and write nothing");
    check->add_option("IMAGE", image, "the boot image")->required();
    check->add_option("MODEL", model, "the model file")->required();

    CLI::App* listing = app.add_subcommand("list", "IMAGE [--json]: list the header and the section table; --json prints one JSON object");
    listing->add_option("IMAGE", image, "the boot image")->required();
    listing->add_flag("--json", json, "print one JSON object");

    CLI::App* extraction =
        app.add_subcommand("extract", "IMAGE OUT [--length N] [--force]: copy the model section, or its first N bytes, to OUT; "
        "--force replaces an OUT that exists");
    extraction->add_option("IMAGE", image, "the boot image")->required();
    extraction->add_option("OUT", out, "the file to write")->required();
    CLI::Option* lengthOption =
        extraction->add_option("--length", length, "copy only the first N bytes")
            ->type_name("N")
            ->check(CLI::Validator(
                [](std::string& text) {
                    const bool digits = !text.empty() &&
                                        text.find_first_not_of("0123456789") == std::string::npos;
                    return digits ? std::string() : "N must be a number of bytes, not " + text;
                },
                ""));
    extraction->add_flag("--force", force, "replace OUT if it exists");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        std::cerr << "imagegraft: " << error.what() << "\nRun 'imagegraft --help' for usage.\n";
        return usageError;
    }

    if (graft->parsed()) return graftOrCheck(image, model, GraftOptions{sync, false});
    if (check->parsed()) return graftOrCheck(image, model, GraftOptions{false, true});
    if (listing->parsed()) return list(image, json);
    ExtractOptions options;
    if (lengthOption->count() > 0) options.length = length;
    options.force = force;
    return extract(image, out, options);
}
