# Morva hook for Claude Code on Windows without Node.js: posts one hook event
# to the Morva server.
#
#   powershell -NoProfile -ExecutionPolicy Bypass -File observe_hook.ps1 -Port <port> [-Url <server address>]
#
# Claude Code runs this for each hook event with the event's JSON document on
# standard input. The script turns it into an envelope, posts it to the
# server's ingest route and ends. It never fails the hook: errors are
# swallowed and every path ends with exit code 0. It keeps no log.
param([int]$Port = 3000, [string]$Url = "")

$ErrorActionPreference = "SilentlyContinue"

try {
    # Standard input as UTF-8 whatever the console code page (a leading
    # byte-order mark is dropped by the reader).
    $utf8 = New-Object System.Text.UTF8Encoding($false)
    $reader = New-Object System.IO.StreamReader([Console]::OpenStandardInput(), $utf8)
    $raw = $reader.ReadToEnd()
    if ([string]::IsNullOrWhiteSpace($raw)) { exit 0 }

    $hook = $raw | ConvertFrom-Json
    if (-not $hook -or -not $hook.hook_event_name) { exit 0 }

    if ($Url) {
        $endpoint = $Url.TrimEnd("/") + "/api/v1/ingest/event"
    } else {
        # The port file names the port the server bound last; a file without
        # an integer keeps -Port.
        $portFile = Join-Path $HOME ".morva\port"
        if (Test-Path $portFile) {
            $portText = Get-Content $portFile -Raw
            $filePort = 0
            if ($portText -and [int]::TryParse($portText.Trim(), [ref]$filePort)) { $Port = $filePort }
        }
        $endpoint = "http://127.0.0.1:$Port/api/v1/ingest/event"
    }

    $hookName = [string]$hook.hook_event_name
    $flags = @{}
    if ($hookName -ieq "SessionStart") {
        $flags = [ordered]@{ startsSession = $true; clearsNotification = $true }
    } elseif ($hookName -ieq "SessionEnd" -or $hookName -ieq "Stop") {
        $flags = @{ stopsSession = $true }
    }

    if (-not $hook.model) {
        foreach ($name in @("CLAUDE_MODEL", "ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_MODEL", "OPENAI_MODEL")) {
            $value = [Environment]::GetEnvironmentVariable($name)
            if ($value) {
                $hook | Add-Member -NotePropertyName "model" -NotePropertyValue $value -Force
                break
            }
        }
    }

    $sessionId = "unknown"
    if ($hook.session_id) { $sessionId = $hook.session_id }
    $agentId = "root"
    if ($hook.agent_id) { $agentId = $hook.agent_id }
    $toolName = ""
    if ($hook.tool_name) { $toolName = $hook.tool_name }
    $cwd = (Get-Location).Path
    if ($hook.cwd) { $cwd = $hook.cwd }

    $envelope = [ordered]@{
        agentClass = "claude-code"
        sessionId  = $sessionId
        agentId    = $agentId
        hookName   = $hook.hook_event_name
        toolName   = $toolName
        payload    = $hook
        cwd        = $cwd
        timestamp  = [DateTimeOffset]::UtcNow.ToUnixTimeMilliseconds()
        flags      = $flags
    }

    # Deep enough for any tool input: a shallower limit writes nested values
    # as type names.
    $body = $envelope | ConvertTo-Json -Depth 100 -Compress
    # Sent as UTF-8 bytes: a text body would go out as ISO-8859-1.
    $bytes = [System.Text.Encoding]::UTF8.GetBytes($body)
    Invoke-RestMethod -Uri $endpoint -Method Post -Body $bytes -ContentType "application/json; charset=utf-8" -TimeoutSec 5 | Out-Null
} catch {
    # A hook never fails the agent.
}
exit 0
