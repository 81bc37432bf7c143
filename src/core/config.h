// Start-up of the running daemon: config() builds GLOBAL and every service
// in a fixed order; mainloop() then accepts clients for ever.
#pragma once





void config();
[[noreturn]] void mainloop();

// Loads the section-definition file into `sectionxml`, read as every XML
// document of the configuration is (config/xml_document.h); a file that
// cannot be read or is refused is logged, named with the reason on
// standard error, and ends the process with status 1.
void sectionxml_load(const char* path);
