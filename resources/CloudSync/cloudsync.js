// The account and sync page. Requests go to the host as {action, ...}; the
// host answers by calling the window functions below. Every text from the
// host is set with textContent or as an input's value, never as markup.
(function () {
    'use strict';

    var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.cloudsync;
    function post(body) { if (handler) handler.postMessage(body); }
    function $(id) { return document.getElementById(id); }

    function announce(text) {
        var status = $('status');
        status.textContent = '';
        // A fresh node each time, so the same text is read out again.
        window.setTimeout(function () { status.textContent = String(text); }, 30);
    }

    // The button of each request in flight, disabled until its answer.
    var pending = {};
    function request(action, fields, button) {
        var body = { action: action };
        if (fields) {
            for (var key in fields) body[key] = fields[key];
        }
        if (button) {
            button.disabled = true;
            pending[action] = button;
        }
        post(body);
    }
    function settle() {
        for (var i = 0; i < arguments.length; i++) {
            var button = pending[arguments[i]];
            if (button) button.disabled = false;
            delete pending[arguments[i]];
        }
    }
    // Password fields keep nothing once their request is on its way.
    function clearFields() {
        for (var i = 0; i < arguments.length; i++) $(arguments[i]).value = '';
    }

    function formatBytes(bytes) {
        var units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
        var value = Number(bytes) || 0;
        var unit = 0;
        while (value >= 1024 && unit < units.length - 1) {
            value /= 1024;
            unit++;
        }
        return (unit === 0 ? String(value) : value.toFixed(1)) + ' ' + units[unit];
    }

    function text(value) {
        if (value === null || value === undefined) return '';
        if (typeof value === 'object') return JSON.stringify(value);
        return String(value);
    }

    // An object's entries as a definition list, in the order they come.
    function listEntries(list, object) {
        while (list.firstChild) list.removeChild(list.firstChild);
        if (!object || typeof object !== 'object') {
            var none = document.createElement('dd');
            none.textContent = 'Not available';
            list.appendChild(none);
            return;
        }
        Object.keys(object).forEach(function (key) {
            var term = document.createElement('dt');
            term.textContent = key;
            var detail = document.createElement('dd');
            detail.textContent = text(object[key]);
            list.appendChild(term);
            list.appendChild(detail);
        });
    }

    var signedIn = false;
    function askReports() {
        post({ action: 'getAuthState' });
        post({ action: 'getSyncConfig' });
        post({ action: 'getSyncStatus' });
        post({ action: 'getStats' });
    }

    // ---- Replies of the host ----

    window.authResult = function (success, error) {
        settle('login', 'register');
        if (success) {
            $('signin-error').textContent = '';
            announce('Signed in');
        } else {
            $('signin-error').textContent = text(error);
            announce('Sign-in failed: ' + text(error));
        }
    };

    window.authStateReceived = function (state) {
        settle('logout');
        var now = !!(state && state.isLoggedIn);
        $('username').textContent = state ? text(state.username) : '';
        $('signin').hidden = now;
        $('account').hidden = !now;
        if (now && !signedIn) {
            post({ action: 'getStats' });
            post({ action: 'getSyncConfig' });
            post({ action: 'getVaultState' });
            post({ action: 'getIdentity' });
        }
        if (!now) {
            listEntries($('vault-list'), null);
            listEntries($('identity-list'), null);
            hideRecovery();
            endPairing();
        }
        signedIn = now;
    };

    window.syncConfigReceived = function (config) {
        if (!config) return;
        $('server-url').value = text(config.serverURL);
        if (!$('signin-server').value) $('signin-server').value = text(config.serverURL);
        $('sync-enabled').checked = config.syncEnabled === true;
    };

    var dotClasses = ['offline', 'syncing', 'online', 'error'];
    window.syncStatusReceived = function (status) {
        if (!status) return;
        var dotClass = dotClasses.indexOf(status.dotClass) >= 0 ? status.dotClass : 'offline';
        $('sync-dot').className = 'dot ' + dotClass;
        $('sync-label').textContent = text(status.label);
    };

    window.statsReceived = function (stats) {
        settle('getStats');
        if (!stats) return;
        $('stat-total').textContent = text(stats.totalItems);
        $('stat-favorites').textContent = text(stats.favorites);
        $('stat-text').textContent = text(stats.text);
        $('stat-images').textContent = text(stats.images);
        $('stat-bytes').textContent = formatBytes(stats.totalBytes);
    };

    window.syncActionResult = function (success, error) {
        settle('nukeAndResync');
        announce(success ? 'The server copy was wiped; everything is being uploaded again.' : text(error));
    };

    window.logoutCancelled = function () {
        settle('logout');
        announce('Sign-out was not confirmed.');
    };

    window.deleteAccountResult = function (success, reason) {
        settle('deleteAccount');
        if (success) announce('The account was deleted.');
        else if (reason === 'cancelled') announce('Account deletion was not confirmed.');
        else announce('The account was not deleted: ' + text(reason));
    };

    window.restoreKeyResult = function (success, reason) {
        settle('restoreKey');
        if (success) announce('The key was restored.');
        else if (reason === 'cancelled') announce('Key restore was not confirmed.');
        else announce('The recovery code was not applied.');
    };

    window.changePasswordResult = function (success, error) {
        settle('changePassword');
        announce(success ? 'The password was changed.' : 'The password was not changed: ' + text(error));
    };

    function hideRecovery() {
        $('recovery-code').value = '';
        $('recovery').hidden = true;
    }

    window.migrateResult = function (success, error, result) {
        settle('migrateToDeviceKey');
        var recovery = result && typeof result.recovery === 'string' ? result.recovery : '';
        if (recovery) {
            $('recovery-code').value = recovery;
            $('recovery').hidden = false;
        }
        if (success) {
            announce('This computer now uses a device key. Re-encrypted ' + text(result && result.reencrypted) +
                ' of ' + text(result && result.total) + ' items.');
            $('recovery-code').focus();
        } else {
            announce('The move to a device key failed: ' + text(error));
        }
    };

    window.rotateKeyResult = function (success, error) {
        settle('rotateKey');
        announce(success ? 'The key was rotated.' : text(error));
    };

    window.restoreImagesResult = function (count) {
        settle('restoreImages');
        announce('Asked for ' + text(count) + ' missing pictures and recordings.');
    };

    window.vaultState = function (state) {
        settle('getVaultState', 'setVaultEnabled');
        listEntries($('vault-list'), state);
        if (state && typeof state.keep_backup === 'boolean') $('vault-enabled').checked = state.keep_backup;
    };

    window.vaultError = function (message) {
        settle('setVaultEnabled');
        announce(text(message));
    };

    window.identityState = function (identity) {
        listEntries($('identity-list'), identity);
    };

    var pairTimer = null;
    function endPairing() {
        if (pairTimer !== null) window.clearInterval(pairTimer);
        pairTimer = null;
        $('pair-qr').removeAttribute('src');
        $('pair-link').value = '';
        $('pair-countdown').textContent = '';
        $('pairing').hidden = true;
    }

    window.pairDeviceResult = function (success, qr, link, seconds, error) {
        settle('pairDevice');
        endPairing();
        if (!success) {
            announce('No pairing code: ' + text(error));
            return;
        }
        if (typeof qr === 'string' && qr.indexOf('data:image/png;base64,') === 0) $('pair-qr').src = qr;
        $('pair-link').value = text(link);
        $('pairing').hidden = false;
        var left = Math.max(0, Math.floor(Number(seconds) || 0));
        function tick() {
            $('pair-countdown').textContent = 'Expires in ' + left + ' s';
            if (left <= 0) {
                endPairing();
                announce('The pairing code has expired.');
                return;
            }
            left--;
        }
        tick();
        if (left >= 0 && !$('pairing').hidden) pairTimer = window.setInterval(tick, 1000);
        announce('Scan the code with the phone within ' + Math.floor(Number(seconds) || 0) + ' seconds.');
    };

    // ---- Controls ----

    function credentials() {
        return {
            server: $('signin-server').value.trim(),
            username: $('signin-username').value.trim(),
            password: $('signin-password').value
        };
    }

    $('signin-form').addEventListener('submit', function (event) {
        event.preventDefault();
        $('signin-error').textContent = '';
        request('login', credentials(), $('login-button'));
        clearFields('signin-password');
    });
    $('register-button').addEventListener('click', function () {
        $('signin-error').textContent = '';
        request('register', credentials(), $('register-button'));
        clearFields('signin-password');
    });
    $('logout-button').addEventListener('click', function () {
        request('logout', null, $('logout-button'));
    });
    $('stats-button').addEventListener('click', function () {
        request('getStats', null, $('stats-button'));
    });
    $('server-save').addEventListener('click', function () {
        post({ action: 'setSyncConfig', key: 'SyncServerURL', value: $('server-url').value.trim() });
        announce('Server saved.');
    });
    $('sync-enabled').addEventListener('change', function () {
        post({ action: 'setSyncConfig', key: 'SyncEnabled', value: $('sync-enabled').checked });
    });
    $('nuke-button').addEventListener('click', function () {
        request('nukeAndResync', null, $('nuke-button'));
    });
    $('restore-images-button').addEventListener('click', function () {
        request('restoreImages', null, $('restore-images-button'));
    });
    $('password-form').addEventListener('submit', function (event) {
        event.preventDefault();
        var next = $('new-password').value;
        if (next !== $('confirm-password').value) {
            clearFields('new-password', 'confirm-password');
            announce('The new passwords do not match.');
            $('new-password').focus();
            return;
        }
        if (!next) {
            announce('Enter a new password.');
            return;
        }
        request('changePassword', { oldPassword: $('old-password').value, newPassword: next }, $('password-button'));
        clearFields('old-password', 'new-password', 'confirm-password');
    });
    $('migrate-button').addEventListener('click', function () {
        request('migrateToDeviceKey', null, $('migrate-button'));
    });
    $('rotate-button').addEventListener('click', function () {
        request('rotateKey', null, $('rotate-button'));
    });
    $('recovery-copy').addEventListener('click', function () {
        var field = $('recovery-code');
        field.select();
        var copied = false;
        try { copied = document.execCommand('copy'); } catch (e) { copied = false; }
        if (!copied && navigator.clipboard) navigator.clipboard.writeText(field.value);
        announce('The recovery code was copied.');
    });
    $('recovery-done').addEventListener('click', function () {
        hideRecovery();
        $('migrate-button').focus();
    });
    $('restore-form').addEventListener('submit', function (event) {
        event.preventDefault();
        request('restoreKey', { code: $('restore-code').value.trim() }, $('restore-button'));
        clearFields('restore-code');
    });
    $('vault-enabled').addEventListener('change', function () {
        request('setVaultEnabled', { enabled: $('vault-enabled').checked }, $('vault-enabled'));
    });
    $('vault-button').addEventListener('click', function () {
        request('getVaultState', null, $('vault-button'));
    });
    $('pair-button').addEventListener('click', function () {
        request('pairDevice', null, $('pair-button'));
    });
    $('delete-form').addEventListener('submit', function (event) {
        event.preventDefault();
        request('deleteAccount', { password: $('delete-password').value }, $('delete-button'));
        clearFields('delete-password');
    });

    askReports();
})();
