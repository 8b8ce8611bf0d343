-- Patch runner: the one place that knows what a patch package holds and how
-- it is installed. The library runs it in a fresh host for each command on
-- each package, after the package passed the signature check; PATH names
-- the verified private copy (the only package bytes read), PACKAGE the
-- package file in var/patches (which names the installed link).
--
-- Replacements go through the journal functions of the host: the plan is
-- journaled before the first update copy is made and each step is marked
-- before it is taken, so a failure here, or a killed process later, undoes
-- exactly the steps that completed.

uses("stdlibs", "unistd", "vtbase", "vfile", "vtxml", "vtxar", "xreg")

local function as_text(value)
    return tostring(value)
end

print = function(...)
    for i = 1, select("#", ...) do
        print_to_stdout(as_text(select(i, ...)))
    end
end

print_error = function(...)
    for i = 1, select("#", ...) do
        print_to_stderr(as_text(select(i, ...)))
    end
end

-- Prints any values for package scripts.
function print_r(...)
    local seen = {}
    local function show(value, indent, top)
        local kind = type(value)
        if kind == "number" then
            if top and value == math.floor(value) and value > -2147483649 and value < 4294967296 then
                local word = value < 0 and value + 4294967296 or value
                print(tostring(value), string.format(" (0x%x)", word))
            else
                print(tostring(value))
            end
        elseif kind == "nil" then
            print("[nil]")
        elseif kind == "string" then
            print(string.format("%q", value))
        elseif kind == "boolean" then
            print(tostring(value))
        elseif kind == "function" then
            print("[function]")
        elseif kind == "table" then
            if seen[value] then
                print("[recursion]")
                return
            end
            seen[value] = true
            print("[table]\n", indent, "{\n")
            for k, v in pairs(value) do
                print(indent, "    ")
                show(k, indent .. "    ", false)
                print(" => ")
                show(v, indent .. "    ", false)
                print("\n")
            end
            print(indent, "}")
        else
            print("[unhandled type]")
        end
    end
    for i = 1, select("#", ...) do
        show(select(i, ...), "", true)
        print("\n")
    end
end

local function progress(text, value)
    print("* ", string.format(_(text), value), "\n")
end

-- Leaves the reason in the last error; returns 1 for the caller to pass on.
local function failure(text, ...)
    vt_set_last_error(VT_EPATCH, string.format(_(text), ...))
    return 1
end

local INSTALL = vtget_install_path()
local INSTALLED = INSTALL .. "/var/patches/installed"

local function basename(path)
    return (string.gsub(path, "^.*/", ""))
end

local LINK = INSTALLED .. "/" .. basename(PACKAGE)
local BASE = "platforms/" .. PLATFORM .. "/" .. ARCH

-- Where a package path lands: below the installation directory.
local function below_install(path)
    if string.sub(path, 1, 1) == "/" then
        return INSTALL .. path
    end
    return INSTALL .. "/" .. path
end

-- A file path of a package names a file below the installation directory:
-- relative, without "..", without control characters.
local function acceptable(path)
    if type(path) ~= "string" or path == "" or string.sub(path, 1, 1) == "/" or string.find(path, "%c") then
        return false
    end
    for part in string.gmatch(path, "[^/]+") do
        if part == ".." then
            return false
        end
    end
    return true
end

metadata = {}
require("patch.info")
if not include("metadata/" .. LANG .. "/patch.info") then
    include("metadata/en/patch.info")
end

local platforms = metadata.platforms
if type(platforms) ~= "table" or platforms[PLATFORM] == nil then
    failure("the patch does not the platform '%s'", PLATFORM)
    exit(1)
end
if type(platforms[PLATFORM]) ~= "table" or platforms[PLATFORM][ARCH] == nil then
    failure("the patch does not support the architecture '%s'", ARCH)
    exit(1)
end

local link_stat = lstat(LINK)
if link_stat and S_ISLNK(link_stat.st_mode) then
    metadata.flags = VTPATCH_FLAG_INSTALLED
else
    metadata.flags = 0
end
metadata.date_str = metadata.date
local descriptions = metadata.descriptions
if type(descriptions) ~= "table" then
    descriptions = {}
end
metadata.description_as_text = descriptions.text or _("no description")
metadata.description_as_html = nil
if descriptions.html then
    local stream = open_resource(descriptions.html)
    if stream then
        local pieces = {}
        while true do
            local count, bytes = stream:read(4096)
            if count == nil or count <= 0 then
                break
            end
            pieces[#pieces + 1] = bytes
        end
        stream:close()
        metadata.description_as_html = table.concat(pieces)
    end
end

-- ---- Files of the package ----

-- Runs the file list and plans each listed file; nil after a failure.
local function plan_files()
    if not include(BASE .. "/filelist") then
        return nil
    end
    local plan = {}
    local names = {}
    for _, entry in ipairs(metadata.files or {}) do
        if type(entry) ~= "table" or not acceptable(entry.path) then
            failure("the patch names an invalid file path '%s'", type(entry) == "table" and tostring(entry.path) or "?")
            return nil
        end
        local destination = INSTALL .. "/" .. entry.path
        local name = basename(destination)
        -- Backups are named after the file name alone: two files of one name
        -- would share a backup.
        if names[name] then
            failure("the patch lists two files named '%s'", name)
            return nil
        end
        names[name] = true
        plan[#plan + 1] = {
            entry = entry,
            member = entry.path,
            destination = destination,
            update = destination .. ".upd",
            backup = INSTALLED .. "/" .. tostring(metadata.id) .. "." .. name,
        }
    end
    return plan
end

-- Owner of an update copy: the entry's, else that of the file it replaces,
-- else the product user and group; nil after a failure.
local function owner_of(f)
    local owner = f.entry.owner
    if owner then
        local user, group = string.match(owner, "^([^:]*):?(.*)$")
        if group == "" then
            group = user
        end
        local pw = getuserinfo(user)
        local gr = getgroupinfo(group)
        if pw == nil or gr == nil then
            failure("the owner '%s' of '%s' does not exist", owner, f.destination)
            return nil
        end
        return pw.pw_uid, gr.gr_gid
    end
    local st = stat(f.destination)
    if st then
        return st.st_uid, st.st_gid
    end
    return vtuid(), vtgid()
end

local function mode_of(f)
    if f.entry.mode then
        return f.entry.mode
    end
    local st = stat(f.destination)
    if st then
        return st.st_mode % 4096
    end
    return 420 -- 0644
end

-- Extracts every update copy with its owner and mode; 0 or 1.
local function make_update_copies(plan)
    if #plan == 0 then
        return 0
    end
    local xar = VTXAR_open(PATH, false)
    if xar == nil then
        return failure("failed to open the patch package '%s'", PACKAGE)
    end
    xar:set_extract_flags(VTXAR_FLAG_RESTORE_OVERWRITE)
    if xar:chdir(BASE .. "/files") ~= 0 then
        xar:close()
        return failure("the patch has no files for '%s'", BASE)
    end
    for _, f in ipairs(plan) do
        progress("extracting file '%s'", f.destination)
        local uid, gid = owner_of(f)
        if uid == nil then
            xar:close()
            return 1
        end
        if xar:extract(f.member, f.update) ~= 0 or chown(f.update, uid, gid) ~= 0
            or chmod(f.update, mode_of(f)) ~= 0 then
            xar:close()
            return failure("failed to extract '%s' to '%s'", f.member, f.update)
        end
    end
    xar:close()
    return 0
end

-- Backs up and replaces each file, marking each step first; 0 or 1.
local function replace_files(plan)
    for i, f in ipairs(plan) do
        if f.existed then
            progress("backing up '%s'", f.destination)
            if vtpatch_journal_mark("backup", i) ~= 0 then
                return 1
            end
            if copy(f.destination, f.backup) ~= 0 then
                return failure("failed to backup file '%s' in '%s'", f.destination, f.backup)
            end
        end
        progress("installing new version of '%s'", f.destination)
        if vtpatch_journal_mark("rename", i) ~= 0 then
            return 1
        end
        if rename(f.update, f.destination) ~= 0 then
            return failure("failed to install '%s'", f.destination)
        end
    end
    return 0
end

-- Undoes the journaled steps, keeping the reason of the failure that led
-- here unless the undo itself failed.
local function undo(result)
    local code, text = vterrno(), vtstrerror()
    if vtpatch_journal_settle() == 0 then
        vt_set_last_error(code, text)
    end
    return result
end

local function journal(command, plan)
    local files = {}
    for i, f in ipairs(plan) do
        files[i] = {destination = f.destination, backup = f.backup, update = f.update, existed = f.existed}
    end
    return vtpatch_journal_begin(command, metadata.id, LINK, files)
end

-- Calls a hook of the package when its script loads; its result, or 0.
-- An error raised by the hook counts as its failure, so that what was
-- journaled is undone at once.
local function hook(name)
    local ok, loaded = pcall(include, BASE .. "/scripts/" .. name)
    if not ok then
        return failure("the %s script of the patch failed: %s", name, tostring(loaded))
    end
    local fn = _G[name]
    if not loaded or type(fn) ~= "function" then
        return 0
    end
    local called, result = pcall(fn)
    if not called then
        return failure("the %s script of the patch failed: %s", name, tostring(result))
    end
    if type(result) ~= "number" then
        result = 0
    end
    if result ~= 0 then
        failure("the %s script of the patch failed with %d", name, result)
    end
    return result
end

-- ---- Version prerequisites ----

local function split_version(text)
    local op, a, b, c, d = string.match(text, "^([<>=]*)(%d+)%.(%d+)%.(%d+)%.(%d+)$")
    if op == nil then
        return nil
    end
    return op, {a, b, c, d}
end

-- True when the installed version satisfies the required one; the four
-- numbers are padded pairwise to equal widths, so the joined texts compare
-- like the numbers they spell.
local function version_satisfies(installed, required)
    if installed == nil or type(required) ~= "string" then
        return false
    end
    local op, want = split_version(required)
    local _, have = split_version(installed)
    if op == nil or have == nil then
        return false
    end
    local x, y = "", ""
    for i = 1, 4 do
        local width = math.max(#have[i], #want[i])
        x = x .. string.rep("0", width - #have[i]) .. have[i]
        y = y .. string.rep("0", width - #want[i]) .. want[i]
    end
    local lt, gt = string.find(op, "<", 1, true), string.find(op, ">", 1, true)
    local eq = string.find(op, "=", 1, true) or (not lt and not gt)
    return (lt and x < y) or (gt and x > y) or (eq and x == y) or false
end

local function one_of(list, test)
    for _, value in ipairs(list) do
        if test(value) then
            return true
        end
    end
    return false
end

local function check_prerequisites()
    for path, criteria in pairs(metadata.prerequisites or {}) do
        if type(criteria) ~= "table" then
            return failure("unexpected prerequisites format")
        end
        local file = below_install(path)
        for kind, values in pairs(criteria) do
            if type(values) ~= "table" then
                return failure("unexpected prerequisite format")
            end
            if kind == "checksums" then
                local sum = sha1sum(file)
                if not one_of(values, function(v) return v == sum end) then
                    return failure("no valid checksum found for '%s'", file)
                end
            elseif kind == "versions" then
                local version = versionof(file)
                if not one_of(values, function(v) return version_satisfies(version, v) end) then
                    return failure("no valid version found for '%s'", file)
                end
            else
                return failure("unsupported prerequisite kind '%s'", tostring(kind))
            end
        end
    end
    return 0
end

-- ---- Commands ----

local function install()
    if metadata.flags == VTPATCH_FLAG_INSTALLED then
        return failure("patch %d is already installed", metadata.id)
    end
    local plan = plan_files()
    if plan == nil or check_prerequisites() ~= 0 then
        return 1
    end
    local result = hook("preinst")
    if result ~= 0 then
        return result
    end
    for _, f in ipairs(plan) do
        f.existed = lstat(f.destination) ~= nil
    end
    if journal("install", plan) ~= 0 then
        return 1
    end
    if make_update_copies(plan) ~= 0 or replace_files(plan) ~= 0 then
        return undo(1)
    end
    result = hook("postinst")
    if result ~= 0 then
        return undo(result)
    end
    if symlink(PACKAGE, LINK) ~= 0 then
        failure("failed to create symlink of '%s' in '%s'", PACKAGE, INSTALLED)
        return undo(1)
    end
    if vtpatch_journal_end() ~= 0 then
        return 1
    end
    return 0
end

local function uninstall()
    if metadata.flags ~= VTPATCH_FLAG_INSTALLED then
        return failure("patch %d is not installed", metadata.id)
    end
    progress("checking for file consistency", "")
    local plan = plan_files()
    if plan == nil then
        return 1
    end
    for _, f in ipairs(plan) do
        local packaged = vtxar_sha1sum(PATH, BASE .. "/files/" .. f.member)
        if packaged == nil or packaged ~= sha1sum(f.destination) then
            return failure("checksum mismatch between '%s' and '%s'", BASE .. "/files/" .. f.member, f.destination)
        end
    end
    local result = hook("prerm")
    if result ~= 0 then
        return result
    end
    for _, f in ipairs(plan) do
        f.existed = lstat(f.backup) ~= nil
    end
    -- The journal restores each backup (or removes what the patch added)
    -- and the installed link; a killed process leaves it to be completed.
    if journal("uninstall", plan) ~= 0 or vtpatch_journal_settle() ~= 0 then
        return 1
    end
    return hook("postrm")
end

if COMMAND == "metadata" then
    exit(0)
elseif COMMAND == "install" then
    exit(install())
elseif COMMAND == "uninstall" then
    exit(uninstall())
end
failure("unsupported patch engine command '%s'", COMMAND)
exit(1)
