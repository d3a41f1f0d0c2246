/* Included by libfyaml for terminal sizes only; nothing is used from it. */
#pragma once
