// The unit that builds the tools' precompiled header (tools_prebuilt_headers); it has no code.
